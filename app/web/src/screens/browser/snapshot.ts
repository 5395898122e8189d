// A card drawn into a PNG: the element is copied with its computed styles
// into an SVG foreignObject (pictures inlined), drawn at `scale` on white
// with the light theme in force.

async function inlineImage(img: HTMLImageElement): Promise<void> {
  if (!img.src || img.src.startsWith("data:")) return;
  try {
    const blob = await (await fetch(img.src)).blob();
    img.src = await new Promise<string>((ok, fail) => {
      const r = new FileReader();
      r.onload = () => ok(String(r.result));
      r.onerror = fail;
      r.readAsDataURL(blob);
    });
  } catch {
    img.removeAttribute("src");
  }
}

function copyStyles(from: Element, to: Element): void {
  const style = getComputedStyle(from);
  let text = "";
  for (let i = 0; i < style.length; i++) {
    const name = style[i];
    text += `${name}:${style.getPropertyValue(name)};`;
  }
  (to as HTMLElement).setAttribute("style", text);
  const a = from.children;
  const b = to.children;
  for (let i = 0; i < a.length && i < b.length; i++) copyStyles(a[i], b[i]);
}

// With the light theme while the styles are read.
function inLightTheme<T>(read: () => T): T {
  const root = document.documentElement;
  const theme = root.dataset.theme;
  const dark = root.classList.contains("dark");
  root.dataset.theme = "light";
  root.classList.remove("dark");
  try {
    return read();
  } finally {
    if (theme === undefined) delete root.dataset.theme;
    else root.dataset.theme = theme;
    if (dark) root.classList.add("dark");
  }
}

export async function elementToPng(element: HTMLElement, scale = 3): Promise<Blob> {
  const { width, height } = element.getBoundingClientRect();
  const clone = element.cloneNode(true) as HTMLElement;
  inLightTheme(() => copyStyles(element, clone));
  await Promise.all([...clone.querySelectorAll("img")].map(inlineImage));
  clone.setAttribute("xmlns", "http://www.w3.org/1999/xhtml");
  const xml = new XMLSerializer().serializeToString(clone);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">` +
    `<foreignObject x="0" y="0" width="100%" height="100%">${xml}</foreignObject></svg>`;
  const image = new Image();
  await new Promise<void>((ok, fail) => {
    image.onload = () => ok();
    image.onerror = () => fail(new Error("the card could not be drawn"));
    image.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
  });
  const canvas = document.createElement("canvas");
  canvas.width = Math.ceil(width * scale);
  canvas.height = Math.ceil(height * scale);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no canvas");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.scale(scale, scale);
  ctx.drawImage(image, 0, 0, width, height);
  return new Promise((ok, fail) => canvas.toBlob((b) => (b ? ok(b) : fail(new Error("no PNG"))), "image/png"));
}

export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
