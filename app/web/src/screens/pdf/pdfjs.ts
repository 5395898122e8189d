// The PDF viewer component, loaded on first use. Nothing that the page's
// security policy forbids is switched on: no eval, no WebAssembly (the
// JPEG 2000 and JBIG2 decoders fall back to the plain script files shipped
// under /pdfjs/wasm/), no native image decoding, no off-screen canvases.
// Unicode maps of the CJK registries come from /pdfjs/cmaps/.
import workerSrc from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import type { PDFDocumentProxy } from "pdfjs-dist";

export const WASM_URL = "/pdfjs/wasm/";
export const CMAP_URL = "/pdfjs/cmaps/";

type PdfJs = typeof import("pdfjs-dist");
let loaded: Promise<PdfJs> | null = null;

function pdfjs(): Promise<PdfJs> {
  loaded ??= import("pdfjs-dist").then((lib) => {
    lib.GlobalWorkerOptions.workerSrc = workerSrc;
    return lib;
  });
  return loaded;
}

export interface OpenedPdf {
  doc: PDFDocumentProxy;
  close: () => Promise<void>;
}

export async function openPdf(bytes: Uint8Array): Promise<OpenedPdf> {
  const lib = await pdfjs();
  const task = lib.getDocument({
    data: bytes,
    isEvalSupported: false,
    useWasm: false,
    wasmUrl: WASM_URL,
    cMapUrl: CMAP_URL,
    cMapPacked: true,
    isImageDecoderSupported: false,
    isOffscreenCanvasSupported: false,
    disableWorkerRendering: true,
  } as Parameters<PdfJs["getDocument"]>[0]);
  const doc = await task.promise;
  if (doc.numPages < 1) {
    await task.destroy();
    throw new Error("the PDF has no pages");
  }
  return { doc, close: () => task.destroy() };
}

export async function isCancelled(e: unknown): Promise<boolean> {
  const lib = await pdfjs();
  return e instanceof lib.RenderingCancelledException;
}
