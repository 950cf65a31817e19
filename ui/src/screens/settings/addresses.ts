// Addresses the settings screen links to. They are build settings (VITE_TARNWICK_* at build
// time) and must stay on the link allow-list of lib/links.ts, which the back end checks again.

const env = import.meta.env as Record<string, string | undefined>;
const pick = (name: string, fallback: string) => (env[name] && env[name]!.trim() !== "" ? env[name]!.trim() : fallback);

export const WEBSITE_URL = pick("VITE_TARNWICK_WEBSITE_URL", "https://tarnwick.invalid");
export const CONTACT_EMAIL = pick("VITE_TARNWICK_CONTACT_EMAIL", "hello@tarnwick.invalid");
export const PRIVACY_URL = `${WEBSITE_URL.replace(/\/+$/, "")}/privacy`;
export const TERMS_URL = `${WEBSITE_URL.replace(/\/+$/, "")}/terms`;

export const DOCS_URLS = {
  groq: pick("VITE_TARNWICK_GROQ_DOCS_URL", "https://console.groq.com/docs/speech-to-text"),
  openai: pick("VITE_TARNWICK_OPENAI_DOCS_URL", "https://platform.openai.com/docs/guides/speech-to-text"),
  gemini: pick("VITE_TARNWICK_GEMINI_DOCS_URL", "https://aistudio.google.com/app/apikey"),
} as const;
