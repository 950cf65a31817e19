// Serves the built page on 127.0.0.1 the way the app's scheme does: files by path, unknown paths
// fall back to /index.html, and pages carry the security policy with the script hashes.

import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
  ".json": "application/json",
};

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else out.push(path);
  }
  return out;
}

function scriptHashes(root) {
  return walk(root)
    .filter((p) => p.endsWith(".js") || p.endsWith(".mjs"))
    .sort()
    .map((p) => `'sha256-${createHash("sha256").update(readFileSync(p)).digest("base64")}'`);
}

function withHashes(policy, hashes) {
  if (hashes.length === 0) return policy;
  const at = policy.indexOf("script-src");
  if (at < 0) return policy;
  let end = policy.indexOf(";", at);
  if (end < 0) end = policy.length;
  return `${policy.slice(0, end)} ${hashes.join(" ")}${policy.slice(end)}`;
}

/** mounts: { "/": dir, "/gallery/": dir }; resolves to { origin, close }. */
export function servePages(mounts, basePolicy) {
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const policies = Object.fromEntries(prefixes.map((p) => [p, withHashes(basePolicy, scriptHashes(mounts[p]))]));
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const prefix = prefixes.find((p) => url.pathname.startsWith(p)) ?? "/";
    const root = mounts[prefix];
    let rel = normalize(decodeURIComponent(url.pathname.slice(prefix.length))).replace(/^([/\\])+/, "");
    let file = join(root, rel);
    if (!file.startsWith(root + sep) && file !== root) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      if (rel === "" || statSync(file).isDirectory()) throw new Error("directory");
      body = readFileSync(file);
    } catch {
      file = join(root, prefix === "/" ? "index.html" : "gallery.html");
      body = readFileSync(file);
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policies[prefix];
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
