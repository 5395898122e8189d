// The host's OCR service fakes as later interface tests drive them: started,
// scripted and read back through the host, spoken to over loopback in their
// own protocols.
import { describe } from "vitest";
import { expect, test } from "../harness/fixture";
import { MathpixFake, MineruFake } from "./fakes";

// A 1 × 1 grey PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCB3DkDTQAAAABJRU5ErkJggg==";

describe("OCR service fakes", () => {
  test("a MinerU batch: upload URL, presigned upload, scripted states, archive", async ({ host }) => {
    const fake = await MineruFake.start(host);
    await fake.script({ states: ["running", "done"], archive: { pages: ["第一页"] } });
    const auth = { Authorization: `Bearer ${fake.key}` };

    const opened = await fetch(`${fake.loopbackBase}/api/v4/file-urls/batch`, {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify({ files: [{ name: "a.pdf", is_ocr: false }] }),
    });
    const { data } = (await opened.json()) as { data: { batch_id: string; file_urls: string[] } };
    expect(data.file_urls[0].startsWith(`${fake.filesBase}/upload/${data.batch_id}`)).toBe(true);
    const upload = data.file_urls[0].replace(fake.filesBase, fake.filesLoopbackBase);
    // An object store refuses headers the signature does not cover.
    expect((await fetch(upload, { method: "PUT", headers: auth, body: new Uint8Array([1, 2, 3]) })).status).toBe(403);
    expect((await fetch(upload, { method: "PUT", body: new Uint8Array([1, 2, 3]) })).status).toBe(200);

    const poll = async () =>
      ((await (await fetch(`${fake.loopbackBase}/api/v4/extract-results/batch/${data.batch_id}`, { headers: auth })).json()) as {
        data: { extract_result: { state: string; full_zip_url?: string }[] };
      }).data.extract_result[0];
    expect((await poll()).state).toBe("running");
    const done = await poll();
    expect(done.state).toBe("done");
    const zip = await fetch(done.full_zip_url!.replace(fake.filesBase, fake.filesLoopbackBase));
    expect(new TextDecoder().decode((await zip.arrayBuffer()).slice(0, 2))).toBe("PK");

    await fake.canned({ step: "poll", status: 429, body: "slow down" });
    expect((await fetch(`${fake.loopbackBase}/api/v4/extract-results/batch/${data.batch_id}`, { headers: auth })).status).toBe(429);

    const seen = await fake.requests();
    expect([seen.batch.length, seen.upload.length, seen.poll.length, seen.archive.length]).toEqual([1, 2, 3, 1]);
    expect(seen.upload[1].bodyLength).toBe(3);
    expect(seen.batch[0].headers.Authorization).toBe(`Bearer ${fake.key}`);
    await fake.stop();
  });

  test("Mathpix pages: credentials checked, PNGs decoded, answers scripted", async ({ host }) => {
    const fake = await MathpixFake.start(host);
    await fake.script([{ text: " 第一页 " }, { error: "image too small" }], { appId: "a", appKey: "k:2" });
    const send = (headers: Record<string, string>) =>
      fetch(`${fake.loopbackBase}/v3/latex`, {
        method: "POST",
        headers,
        body: JSON.stringify({ formats: ["text"], ocr: ["math"], src: `data:image/png;base64,${PNG}` }),
      });
    expect((await send({ app_id: "a", app_key: "wrong" })).status).toBe(401);
    expect(await (await send({ app_id: "a", app_key: "k:2" })).json()).toEqual({ text: " 第一页 " });
    expect(await (await send({ app_id: "a", app_key: "k:2" })).json()).toEqual({ error: "image too small" });
    const { calls, requests } = await fake.calls();
    expect(requests).toBe(3);
    expect(calls).toEqual([
      { mediaType: "image/png", width: 1, height: 1 },
      { mediaType: "image/png", width: 1, height: 1 },
    ]);
    await fake.stop();
  });
});
