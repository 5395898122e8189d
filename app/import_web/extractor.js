// The hidden import window's only script: reduces the page to its main text,
// with formulas as TeX between dollar signs and pictures as placeholders,
// and reports text, pictures and title to the application. It fetches
// nothing; the application downloads the pictures afterwards.
(() => {
  "use strict";

  const NOISE_TAGS = ["nav", "header", "footer", "aside", "script", "style", "noscript", "form", "button"];
  const MAIN_SELECTORS = ["article", "main", '[role="main"]', ".content", "#content"];
  const TEX_ANNOTATION = 'annotation[encoding="application/x-tex"]';
  const TEX_SCRIPT = 'script[type^="math/tex"]';
  const RESULT_EVENT = "import-web-result";
  const SETTLE_MS = 600;

  const trimmedText = (node) => (node.textContent || "").trim();

  function textDensity(element) {
    const length = trimmedText(element).length;
    if (length === 0) return 0;
    let links = 0;
    for (const a of element.querySelectorAll("a")) links += trimmedText(a).length;
    return length / (1 + links);
  }

  function pickMainContainer(doc) {
    for (const selector of MAIN_SELECTORS) {
      const found = doc.querySelector(selector);
      if (found && trimmedText(found) !== "") return found;
    }
    const body = doc.body;
    if (!body) return doc.documentElement || doc;
    let best = null;
    let bestScore = -1;
    for (const child of body.children) {
      if (NOISE_TAGS.includes(child.tagName.toLowerCase())) continue;
      const score = textDensity(child);
      if (score > bestScore) {
        best = child;
        bestScore = score;
      }
    }
    return best || body;
  }

  function replaceWithTex(element, tex) {
    if (!tex || !element.parentNode) return;
    element.parentNode.replaceChild(element.ownerDocument.createTextNode("$" + tex + "$"), element);
  }

  function extractMathTexScripts(root) {
    for (const script of root.querySelectorAll(TEX_SCRIPT)) {
      if (!script.parentNode) continue;
      script.parentNode.replaceChild(script.ownerDocument.createTextNode("$" + trimmedText(script) + "$"), script);
    }
  }

  function stripNoise(root) {
    for (const element of root.querySelectorAll(NOISE_TAGS.join(","))) element.remove();
  }

  function extractKatexAnnotations(root) {
    for (const katex of root.querySelectorAll(".katex")) {
      const annotation = katex.querySelector(TEX_ANNOTATION);
      const tex = annotation ? trimmedText(annotation) : "";
      if (tex) replaceWithTex(katex, tex);
    }
  }

  function extractMathJaxV3(root) {
    for (const container of root.querySelectorAll("mjx-container")) {
      const annotation = container.querySelector(TEX_ANNOTATION);
      let tex = annotation ? trimmedText(annotation) : "";
      if (!tex) {
        const script = container.querySelector(TEX_SCRIPT);
        tex = script ? trimmedText(script) : "";
      }
      if (tex) replaceWithTex(container, tex);
    }
  }

  function filenameFromUrl(address, number) {
    let cut = address;
    const query = cut.indexOf("?");
    if (query !== -1) cut = cut.slice(0, query);
    const fragment = cut.indexOf("#");
    if (fragment !== -1) cut = cut.slice(0, fragment);
    const pieces = cut.split(/[/\\]/);
    const last = pieces[pieces.length - 1];
    if (last !== "" && last.indexOf(".", 1) !== -1) return last;
    return "image-" + number + ".png";
  }

  function collectImages(root, doc, sourceUrl) {
    const images = [];
    const base = sourceUrl || doc.baseURI;
    for (const img of root.querySelectorAll("img")) {
      const src = (img.getAttribute("src") || "").trim();
      if (!src) {
        img.remove();
        continue;
      }
      let address;
      try {
        address = new URL(src, base).href;
      } catch (_) {
        img.remove();
        continue;
      }
      const filename = filenameFromUrl(address, images.length + 1);
      images.push({ url: address, filename });
      if (img.parentNode) img.parentNode.replaceChild(doc.createTextNode("[图片: " + filename + "]"), img);
    }
    return images;
  }

  function normalizeText(text) {
    const lines = text.split("\n").map((line) => line.replace(/[ \t\u00a0]+/g, " ").trim());
    const kept = [];
    for (const line of lines) {
      if (line === "") {
        if (kept.length === 0 || kept[kept.length - 1] === "") continue;
      }
      kept.push(line);
    }
    return kept.join("\n").trim();
  }

  function extractMain(doc, sourceUrl) {
    const copy = pickMainContainer(doc).cloneNode(true);
    extractMathTexScripts(copy);
    stripNoise(copy);
    extractKatexAnnotations(copy);
    extractMathJaxV3(copy);
    const images = collectImages(copy, doc, sourceUrl);
    return { text: normalizeText(copy.textContent || ""), images, title: (doc.title || "").trim() };
  }

  const bridge = globalThis.__LORVIX_BRIDGE__;
  if (!bridge || typeof bridge.emit !== "function") return;
  const label = (bridge.metadata && bridge.metadata.windowLabel) || "";
  const report = () => {
    let payload;
    try {
      payload = extractMain(document, globalThis.__LORVIX_IMPORT_SOURCE_URL__ || "");
    } catch (_) {
      payload = { text: "", images: [], title: "" };
    }
    try {
      Promise.resolve(bridge.emit(RESULT_EVENT, { label, payload })).catch(() => {});
    } catch (_) {
      // nothing more to tell
    }
  };
  const settle = () => setTimeout(report, SETTLE_MS);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", settle, { once: true });
  else settle();
})();
