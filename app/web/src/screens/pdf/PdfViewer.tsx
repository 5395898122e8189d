// The embedded PDF viewer: the rendered exam's bytes from the backend, one
// page at a time on a canvas, with page navigation and zoom.
import type { PDFDocumentProxy, RenderTask } from "pdfjs-dist";
import { useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { useT } from "../../texts/react";
import { isCancelled, openPdf, type OpenedPdf } from "./pdfjs";
import { nextZoom, pixelRatio } from "./ratio";

function asBytes(reply: unknown): Uint8Array {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  return new Uint8Array();
}

export function PdfViewer({ pdfPath }: { pdfPath: string }) {
  const t = useT("exam");
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [drawFailed, setDrawFailed] = useState(false);
  const [drawn, setDrawn] = useState(false);
  const [page, setPage] = useState(1);
  const [zoom, setZoom] = useState(1);
  const [loads, setLoads] = useState(0);
  const [draws, setDraws] = useState(0);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let live = true;
    let opened: OpenedPdf | null = null;
    setDoc(null);
    setLoadFailed(false);
    setPage(1);
    setZoom(1);
    (async () => {
      try {
        const bytes = asBytes(await callCommand("read_exam_pdf", { pdfPath }));
        if (bytes.byteLength === 0) throw new Error("empty PDF");
        opened = await openPdf(bytes);
        if (live) setDoc(opened.doc);
        else void opened.close();
      } catch (e) {
        console.error("pdf load", e);
        if (live) setLoadFailed(true);
      }
    })();
    return () => {
      live = false;
      void opened?.close();
    };
  }, [pdfPath, loads]);

  useEffect(() => {
    if (!doc) return;
    let task: RenderTask | null = null;
    let live = true;
    setDrawn(false);
    setDrawFailed(false);
    (async () => {
      try {
        const p = await doc.getPage(page);
        if (!live || !canvas.current) return;
        const viewport = p.getViewport({ scale: zoom });
        const r = pixelRatio(window.devicePixelRatio, viewport.width, viewport.height);
        const c = canvas.current;
        c.width = Math.floor(viewport.width * r);
        c.height = Math.floor(viewport.height * r);
        c.style.width = `${Math.floor(viewport.width)}px`;
        c.style.height = `${Math.floor(viewport.height)}px`;
        task = p.render({ canvas: c, viewport, transform: r !== 1 ? [r, 0, 0, r, 0, 0] : undefined });
        await task.promise;
        if (live) setDrawn(true);
      } catch (e) {
        if (!live || (await isCancelled(e))) return;
        console.error("pdf draw", e);
        setDrawFailed(true);
      }
    })();
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, page, zoom, draws]);

  if (loadFailed)
    return (
      <div className="lr-pdf-viewer lr-pdf-failed" role="alert">
        <p>{t("pdf.loadFailed")}</p>
        <button type="button" className="lr-button" onClick={() => setLoads((n) => n + 1)}>
          {t("pdf.retry")}
        </button>
      </div>
    );
  const total = doc?.numPages ?? 0;
  return (
    <div className="lr-pdf-viewer">
      <div className="lr-pdf-controls">
        <button type="button" className="lr-button" disabled={page <= 1} onClick={() => setPage((n) => n - 1)}>
          {t("pdf.prev")}
        </button>
        <span className="lr-pdf-page-label">{total > 0 && t("pdf.page", { page, total })}</span>
        <button type="button" className="lr-button" disabled={page >= total} onClick={() => setPage((n) => n + 1)}>
          {t("pdf.next")}
        </button>
        <span className="lr-toolbar-fill" />
        <button type="button" className="lr-button" disabled={zoom <= 0.5} onClick={() => setZoom((z) => nextZoom(z, -1))}>
          {t("pdf.zoomOut")}
        </button>
        <span className="lr-pdf-zoom">{Math.round(zoom * 100)}%</span>
        <button type="button" className="lr-button" disabled={zoom >= 3} onClick={() => setZoom((z) => nextZoom(z, 1))}>
          {t("pdf.zoomIn")}
        </button>
      </div>
      <div className="lr-pdf-canvas-box">
        {drawFailed ? (
          <div role="alert" className="lr-pdf-failed">
            <p>{t("pdf.drawFailed")}</p>
            <button type="button" className="lr-button" onClick={() => setDraws((n) => n + 1)}>
              {t("pdf.retry")}
            </button>
          </div>
        ) : (
          !drawn && <p className="lr-muted">{t("pdf.drawing")}</p>
        )}
        <canvas ref={canvas} className="lr-pdf-canvas" data-drawn={drawn || undefined} hidden={!drawn} />
      </div>
    </div>
  );
}
