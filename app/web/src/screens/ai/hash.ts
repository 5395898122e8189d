// The question hash every AI call sends instead of the id: lower-case hex
// SHA-256 of the id's UTF-8 bytes. crypto.subtle exists only in a secure
// context, which the app scheme is.
export async function qidHash(qid: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(qid));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}
