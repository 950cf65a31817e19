// The links the interface may hand to the desktop; the back end keeps the same list
// (src/opener/link_allow_list.h) and checks again.

export const ALLOWED_WEB_HOSTS = [
  "tarnwick.invalid",
  "www.tarnwick.invalid",
  "aistudio.google.com",
  "platform.openai.com",
  "console.groq.com",
] as const;

export const ALLOWED_MAIL_ADDRESS = "hello@tarnwick.invalid";

export function isAllowedExternalUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  if (url.protocol === "https:") {
    return (ALLOWED_WEB_HOSTS as readonly string[]).includes(url.hostname.toLowerCase());
  }
  if (url.protocol === "mailto:") {
    if (url.search !== "" || url.hash !== "" || text.includes("?") || text.includes("#")) return false;
    let address: string;
    try {
      address = decodeURIComponent(url.pathname).toLowerCase();
    } catch {
      return false;
    }
    return !/\s/.test(address) && address === ALLOWED_MAIL_ADDRESS;
  }
  return false;
}
