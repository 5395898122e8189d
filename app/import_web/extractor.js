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

  // Blocks that carry a page's text themselves: a body holding one of them
  // is the text, not a frame around a densest block.
  const TEXT_BLOCKS = ["p", "h1", "h2", "h3", "h4", "h5", "h6", "ol", "ul", "dl", "blockquote", "pre", "section"];

  function holdsItsText(body) {
    for (const node of body.childNodes) {
      if (node.nodeType === 3 && node.textContent.trim() !== "") return true;
      if (node.nodeType === 1 && TEXT_BLOCKS.includes(node.localName) && trimmedText(node) !== "") return true;
    }
    return false;
  }

  function pickMainContainer(doc) {
    for (const selector of MAIN_SELECTORS) {
      const found = doc.querySelector(selector);
      if (found && trimmedText(found) !== "") return found;
    }
    const body = doc.body;
    if (!body) return doc.documentElement || doc;
    if (holdsItsText(body)) return body;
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

  // Formulas without a TeX source are written as TeX from what they show.
  const TEX_OF_CHAR = new Map(
    Object.entries({
      "−": "-", "±": "\\pm", "∓": "\\mp", "×": "\\times", "÷": "\\div", "⋅": "\\cdot", "·": "\\cdot", "∗": "\\ast",
      "≤": "\\le", "≥": "\\ge", "⩽": "\\leqslant", "⩾": "\\geqslant", "≠": "\\ne", "≈": "\\approx", "≡": "\\equiv",
      "≅": "\\cong", "≌": "\\cong", "∼": "\\sim", "∽": "\\sim", "≃": "\\simeq", "∝": "\\propto", "≪": "\\ll",
      "≫": "\\gg", "∣": "\\mid", "∤": "\\nmid", "∥": "\\parallel", "⊥": "\\perp", "∈": "\\in", "∉": "\\notin",
      "∋": "\\ni",
      "⊂": "\\subset", "⊃": "\\supset", "⊆": "\\subseteq", "⊇": "\\supseteq", "⊊": "\\subsetneq", "∪": "\\cup",
      "∩": "\\cap", "∅": "\\varnothing", "∞": "\\infty", "→": "\\to", "←": "\\leftarrow", "↔": "\\leftrightarrow",
      "⇒": "\\Rightarrow", "⇐": "\\Leftarrow", "⇔": "\\Leftrightarrow", "↦": "\\mapsto", "∀": "\\forall",
      "∃": "\\exists", "¬": "\\neg", "∧": "\\land", "∨": "\\lor", "∠": "\\angle", "△": "\\triangle", "°": "^{\\circ}",
      "∘": "\\circ", "′": "'", "″": "''", "‴": "'''", "…": "\\ldots", "⋯": "\\cdots", "⋮": "\\vdots", "⋱": "\\ddots",
      "∑": "\\sum", "∏": "\\prod", "∫": "\\int", "∬": "\\iint", "∮": "\\oint", "√": "\\surd", "∂": "\\partial",
      "∇": "\\nabla", "∵": "\\because", "∴": "\\therefore", "⟨": "\\langle", "⟩": "\\rangle", "‖": "\\|",
      "⌊": "\\lfloor", "⌋": "\\rfloor", "⌈": "\\lceil", "⌉": "\\rceil", "⊕": "\\oplus", "⊗": "\\otimes",
      "ℝ": "\\mathbb{R}", "ℕ": "\\mathbb{N}", "ℤ": "\\mathbb{Z}", "ℚ": "\\mathbb{Q}", "ℂ": "\\mathbb{C}", "ℓ": "\\ell",
      "α": "\\alpha", "β": "\\beta", "γ": "\\gamma", "δ": "\\delta", "ε": "\\varepsilon", "ϵ": "\\epsilon",
      "ζ": "\\zeta", "η": "\\eta", "θ": "\\theta", "ϑ": "\\vartheta", "ι": "\\iota", "κ": "\\kappa", "λ": "\\lambda",
      "μ": "\\mu", "ν": "\\nu", "ξ": "\\xi", "π": "\\pi", "ρ": "\\rho", "σ": "\\sigma", "ς": "\\varsigma", "τ": "\\tau",
      "υ": "\\upsilon", "φ": "\\varphi", "ϕ": "\\phi", "χ": "\\chi", "ψ": "\\psi", "ω": "\\omega", "Γ": "\\Gamma",
      "Δ": "\\Delta", "Θ": "\\Theta", "Λ": "\\Lambda", "Ξ": "\\Xi", "Π": "\\Pi", "Σ": "\\Sigma", "Υ": "\\Upsilon",
      "Φ": "\\Phi", "Ψ": "\\Psi", "Ω": "\\Omega", "{": "\\{", "}": "\\}", "%": "\\%", "#": "\\#", "$": "\\$",
      "&": "\\&", "_": "\\_", "\\": "\\backslash", "~": "\\sim", "^": "\\hat{}",
      // function application, invisible times, separator and plus, zero-width space
      "\u2061": "", "\u2062": "", "\u2063": "", "\u2064": "", "\u200b": "",
    }),
  );
  const FUNCTION_NAMES = new Set(
    ("sin cos tan cot sec csc arcsin arccos arctan sinh cosh tanh log ln lg exp lim max min sup inf det " +
      "gcd deg dim ker arg").split(" "),
  );
  // A mark over its base: [command for one letter, command for more].
  const ACCENT_MARKS = new Map([
    ["\u0304", ["\\bar", "\\overline"]], ["\u0305", ["\\overline", "\\overline"]], ["\u0302", ["\\hat", "\\widehat"]],
    ["\u0303", ["\\tilde", "\\widetilde"]], ["\u0307", ["\\dot", "\\dot"]], ["\u0308", ["\\ddot", "\\ddot"]],
    ["\u20d7", ["\\vec", "\\overrightarrow"]], ["\u0301", ["\\acute", "\\acute"]], ["\u0300", ["\\grave", "\\grave"]],
    ["\u030c", ["\\check", "\\check"]],
  ]);
  const OVER_ACCENTS = new Map([
    ["¯", ["\\bar", "\\overline"]], ["‾", ["\\overline", "\\overline"]], ["^", ["\\hat", "\\widehat"]],
    ["ˆ", ["\\hat", "\\widehat"]], ["~", ["\\tilde", "\\widetilde"]], ["˜", ["\\tilde", "\\widetilde"]],
    ["˙", ["\\dot", "\\dot"]], ["¨", ["\\ddot", "\\ddot"]], ["→", ["\\vec", "\\overrightarrow"]],
    ["⃗", ["\\vec", "\\overrightarrow"]], ["´", ["\\acute", "\\acute"]], ["`", ["\\grave", "\\grave"]],
    ["ˇ", ["\\check", "\\check"]], ["⏞", ["\\overbrace", "\\overbrace"]],
  ]);
  const UNDER_ACCENTS = new Map([
    ["¯", "\\underline"], ["‾", "\\underline"], ["_", "\\underline"], ["⏟", "\\underbrace"],
  ]);
  const LARGE_OPERATORS = new Set(["∑", "∏", "∐", "∫", "∬", "∭", "∮", "⋃", "⋂", "⋁", "⋀", "⨁", "⨂"]);
  const FENCES = new Map([
    ["(", "("], [")", ")"], ["[", "["], ["]", "]"], ["{", "\\{"], ["}", "\\}"], ["|", "|"], ["∣", "|"],
    ["‖", "\\|"], ["⟨", "\\langle"], ["⟩", "\\rangle"], ["⌊", "\\lfloor"], ["⌋", "\\rfloor"], ["⌈", "\\lceil"],
    ["⌉", "\\rceil"], ["", "."],
  ]);
  const MATRIX_ENVIRONMENTS = new Map([
    ["()", "pmatrix"], ["[]", "bmatrix"], ["||", "vmatrix"], ["∣∣", "vmatrix"], ["‖‖", "Vmatrix"], ["{}", "Bmatrix"],
    ["{", "cases"],
  ]);
  const SCRIPTED = new Set(["msub", "msup", "msubsup", "munder", "mover", "munderover"]);

  // Pieces of TeX one after another: a control word is kept apart from a
  // letter that follows it.
  function joinTex(pieces) {
    let out = "";
    for (const piece of pieces) {
      if (!piece) continue;
      if (/\\[A-Za-z]+$/.test(out) && /^[A-Za-z]/.test(piece)) out += " ";
      out += piece;
    }
    return out;
  }

  const letters = (text) => /^[A-Za-z]+$/.test(text);

  function accented(marks, command, base) {
    const [one, more] = marks.get(command);
    return (base.length > 1 && !/^\\[A-Za-z]+$/.test(base) ? more : one) + "{" + base + "}";
  }

  // Shown characters as TeX; with `words`, a run of letters that names a
  // function is that function.
  function charsTex(text, words) {
    const pieces = [];
    for (const part of text.match(/[A-Za-z]+|[\s\S]/gu) || []) {
      if (ACCENT_MARKS.has(part) && pieces.length > 0) {
        pieces.push(accented(ACCENT_MARKS, part, pieces.pop()));
      } else if (letters(part)) {
        if (words && FUNCTION_NAMES.has(part)) pieces.push("\\" + part);
        else pieces.push(...part);
      } else if (/[\s\u00a0\u2000-\u200a]/u.test(part)) {
        pieces.push(" ");
      } else {
        pieces.push(TEX_OF_CHAR.has(part) ? TEX_OF_CHAR.get(part) : part);
      }
    }
    return joinTex(pieces).replace(/ {2,}/g, " ");
  }

  function textModeTex(text) {
    return text.replace(/[\\{}%#$&_^~]/g, (c) =>
      c === "\\" ? "\\textbackslash{}" : c === "^" || c === "~" ? "\\" + c + "{}" : "\\" + c,
    );
  }

  const mathChildren = (element) =>
    Array.from(element.children).filter((c) => c.localName !== "annotation" && c.localName !== "annotation-xml");
  const tokenText = (element) => (element.textContent || "").replace(/[ \t\n\r\f]+/g, " ").trim();

  function mathTokenTex(element) {
    const text = tokenText(element);
    const name = element.localName;
    if (name === "mtext") return text === "" ? "\\ " : "\\text{" + textModeTex(text) + "}";
    if (name === "ms") return "\\text{\"" + textModeTex(text) + "\"}";
    if (FUNCTION_NAMES.has(text)) return "\\" + text;
    const variant = element.getAttribute("mathvariant");
    const font = { "double-struck": "\\mathbb", bold: "\\mathbf", script: "\\mathcal", fraktur: "\\mathfrak" }[variant];
    if (font) return font + "{" + charsTex(text, false) + "}";
    if (name === "mi" && letters(text) && (text.length > 1 || variant === "normal")) return "\\mathrm{" + text + "}";
    return charsTex(text, false);
  }

  function scriptBase(element) {
    const tex = mathTex(element);
    if (tex === "") return "{}";
    const kids = mathChildren(element);
    const fenced = fenceOf(kids[0], "prefix") && fenceOf(kids[kids.length - 1], "postfix");
    const many = element.localName === "mrow" && kids.length > 1 && !fenced;
    return SCRIPTED.has(element.localName) || many ? "{" + tex + "}" : tex;
  }

  // Primes alone in a superscript are written as \prime, which TeX raises.
  const primes = (tex) => (/^'+$/.test(tex) ? tex.replace(/'/g, "\\prime ").trim() : tex);

  function scriptsTex(base, under, over) {
    let out = scriptBase(base);
    if (under) out += "_{" + mathTex(under) + "}";
    if (over) out += "^{" + primes(mathTex(over)) + "}";
    return out;
  }

  function isLimitBase(element) {
    const text = tokenText(element);
    const token = element.localName === "mo" || element.localName === "mi";
    return token && (LARGE_OPERATORS.has(text) || FUNCTION_NAMES.has(text));
  }

  function underOverTex(base, under, over) {
    if (isLimitBase(base)) return scriptsTex(base, under, over);
    const overText = over ? tokenText(over) : "";
    const underText = under ? tokenText(under) : "";
    if (over && !under && OVER_ACCENTS.has(overText)) return accented(OVER_ACCENTS, overText, mathTex(base));
    if (under && !over && UNDER_ACCENTS.has(underText)) return UNDER_ACCENTS.get(underText) + "{" + mathTex(base) + "}";
    let out = mathTex(base);
    if (under) out = "\\underset{" + mathTex(under) + "}{" + out + "}";
    if (over) out = "\\overset{" + mathTex(over) + "}{" + out + "}";
    return out;
  }

  function matrixRows(table) {
    const rows = [];
    for (const row of mathChildren(table)) {
      const cells = mathChildren(row);
      if (row.localName === "mlabeledtr") cells.shift();
      rows.push(cells.map((cell) => mathTex(cell)).join(" & "));
    }
    return rows.join(" \\\\ ");
  }

  // A table alone between two fences (or after an opening brace) is the
  // matrix environment those fences make.
  function soleTable(elements) {
    if (elements.length !== 1) return null;
    const only = elements[0];
    if (only.localName === "mtable") return only;
    return only.localName === "mrow" ? soleTable(mathChildren(only)) : null;
  }

  function fenceOf(element, form) {
    if (!element || element.localName !== "mo") return null;
    const text = tokenText(element);
    if (!FENCES.has(text)) return null;
    const marked = element.getAttribute("form") === form || element.getAttribute("fence") === "true";
    return marked ? { text, stretchy: element.getAttribute("stretchy") === "true" } : null;
  }

  function fencedTex(open, close, inner) {
    const table = soleTable(inner);
    const openText = open ? open.text : "";
    const closeText = close ? close.text : "";
    if (table) {
      const env = MATRIX_ENVIRONMENTS.get(openText + closeText);
      const body = matrixRows(table);
      if (env) return "\\begin{" + env + "}" + body + "\\end{" + env + "}";
      const matrix = "\\begin{matrix}" + body + "\\end{matrix}";
      return "\\left" + FENCES.get(openText) + matrix + "\\right" + FENCES.get(closeText);
    }
    const middle = joinTex(inner.map(mathTex));
    if ((open && open.stretchy) || (close && close.stretchy))
      return joinTex(["\\left" + FENCES.get(openText), middle, "\\right" + FENCES.get(closeText)]);
    return null;
  }

  function rowTex(elements) {
    if (elements.length > 1) {
      const open = fenceOf(elements[0], "prefix");
      const close = fenceOf(elements[elements.length - 1], "postfix");
      if (open || close) {
        const inner = elements.slice(open ? 1 : 0, close ? elements.length - 1 : elements.length);
        const fenced = fencedTex(open, close, inner);
        if (fenced !== null) return fenced;
      }
    }
    return joinTex(elements.map(mathTex));
  }

  function mfencedTex(element) {
    const open = element.getAttribute("open") ?? "(";
    const close = element.getAttribute("close") ?? ")";
    const separators = (element.getAttribute("separators") ?? ",").replace(/\s/g, "");
    const items = mathChildren(element);
    const table = soleTable(items);
    if (table) return fencedTex({ text: open }, { text: close }, items);
    const pieces = [];
    items.forEach((item, i) => {
      if (i > 0 && separators) pieces.push(separators[Math.min(i - 1, separators.length - 1)]);
      pieces.push(mathTex(item));
    });
    return joinTex([FENCES.get(open) ?? open, ...pieces, FENCES.get(close) ?? close]);
  }

  function mathTex(element) {
    const kids = mathChildren(element);
    switch (element.localName) {
      case "mi":
      case "mn":
      case "mo":
      case "mtext":
      case "ms":
        return mathTokenTex(element);
      case "mspace": {
        const width = parseFloat(element.getAttribute("width") || "0");
        return width >= 0.9 ? "\\quad " : width > 0 ? "\\," : "";
      }
      case "mfrac":
        return "\\frac{" + (kids[0] ? mathTex(kids[0]) : "") + "}{" + (kids[1] ? mathTex(kids[1]) : "") + "}";
      case "msqrt":
        return "\\sqrt{" + rowTex(kids) + "}";
      case "mroot":
        return "\\sqrt[" + (kids[1] ? mathTex(kids[1]) : "") + "]{" + (kids[0] ? mathTex(kids[0]) : "") + "}";
      case "msub":
        return kids[0] ? scriptsTex(kids[0], kids[1], null) : "";
      case "msup":
        return kids[0] ? scriptsTex(kids[0], null, kids[1]) : "";
      case "msubsup":
        return kids[0] ? scriptsTex(kids[0], kids[1], kids[2]) : "";
      case "munder":
        return kids[0] ? underOverTex(kids[0], kids[1], null) : "";
      case "mover":
        return kids[0] ? underOverTex(kids[0], null, kids[1]) : "";
      case "munderover":
        return kids[0] ? underOverTex(kids[0], kids[1], kids[2]) : "";
      case "mtable":
        return "\\begin{matrix}" + matrixRows(element) + "\\end{matrix}";
      case "mfenced":
        return mfencedTex(element);
      case "semantics":
        return kids[0] ? mathTex(kids[0]) : "";
      case "maction":
        return kids[0] ? mathTex(kids[0]) : "";
      case "mphantom":
      case "mprescripts":
      case "none":
        return "";
      default:
        return rowTex(kids);
    }
  }

  // A formula by its TeX annotation when it has one, else by its MathML
  // tree; never both, and no other annotation.
  function formulaTex(element) {
    const annotation = element.querySelector(TEX_ANNOTATION);
    const tex = annotation ? trimmedText(annotation) : "";
    if (tex) return tex;
    const math = element.localName === "math" ? element : element.querySelector("math");
    return math ? mathTex(math).trim() : "";
  }

  function extractMathml(root) {
    for (const math of root.querySelectorAll("math")) {
      // A formula that shows nothing leaves nothing, not its annotation.
      const tex = formulaTex(math);
      if (tex) replaceWithTex(math, tex);
      else math.remove();
    }
  }

  // Formulas as pandoc writes them into a page: TeX for a script to typeset
  // (between \( \) or \[ \], or bare), or its own rendering in HTML, with
  // TeX between dollar signs where it could not render one.
  function htmlMathTex(node) {
    if (node.nodeType === 3) return charsTex(node.textContent, true);
    if (node.nodeType !== 1) return "";
    const inner = joinTex(Array.from(node.childNodes).map(htmlMathTex));
    switch (node.localName) {
      case "sup":
        return "^{" + primes(inner) + "}";
      case "sub":
        return "_{" + inner + "}";
      case "strong":
      case "b":
        return "\\mathbf{" + inner + "}";
      default:
        return inner;
    }
  }

  function pandocMathTex(span) {
    if (span.children.length > 0) return htmlMathTex(span).replace(/ {2,}/g, " ").trim();
    const text = trimmedText(span);
    const delimited = /^\\\(([\s\S]*)\\\)$/.exec(text) || /^\\\[([\s\S]*)\\\]$/.exec(text) ||
      /^\$\$([\s\S]*)\$\$$/.exec(text) || /^\$([\s\S]*)\$$/.exec(text);
    if (delimited) return delimited[1].trim();
    return /[\\^_]/.test(text) ? text : charsTex(text, true).trim();
  }

  function extractPandocMath(root) {
    for (const span of root.querySelectorAll("span.math.inline, span.math.display")) {
      if (span.querySelector("math")) continue;
      replaceWithTex(span, pandocMathTex(span));
    }
  }

  function extractKatexAnnotations(root) {
    for (const katex of root.querySelectorAll(".katex")) replaceWithTex(katex, formulaTex(katex));
  }

  function extractMathJaxV3(root) {
    for (const container of root.querySelectorAll("mjx-container")) {
      const annotation = container.querySelector(TEX_ANNOTATION);
      let tex = annotation ? trimmedText(annotation) : "";
      if (!tex) {
        const script = container.querySelector(TEX_SCRIPT);
        tex = script ? trimmedText(script) : "";
      }
      if (!tex) tex = formulaTex(container);
      replaceWithTex(container, tex);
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

  // The text as the page shows it: source line breaks inside a paragraph are
  // spaces, every block starts a line, a numbered list keeps its numbers and
  // a table row is one line with its cells side by side.
  const BLOCK_TAGS = new Set([
    "address", "article", "aside", "blockquote", "body", "caption", "center", "dd", "details", "dialog", "div", "dl",
    "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
    "hgroup", "hr", "html", "legend", "li", "main", "menu", "nav", "ol", "p", "pre", "section", "summary", "ul",
  ]);
  const CELL_SEPARATOR = " | ";

  function listNumber(n, type) {
    if (type === "a" || type === "A") {
      let text = "";
      for (let k = n; k > 0; k = Math.floor((k - 1) / 26)) text = String.fromCharCode(97 + ((k - 1) % 26)) + text;
      return type === "A" ? text.toUpperCase() : text;
    }
    if ((type === "i" || type === "I") && n > 0 && n < 4000) {
      const numerals = [[1000, "m"], [900, "cm"], [500, "d"], [400, "cd"], [100, "c"], [90, "xc"], [50, "l"],
        [40, "xl"], [10, "x"], [9, "ix"], [5, "v"], [4, "iv"], [1, "i"]];
      let text = "";
      let rest = n;
      for (const [value, numeral] of numerals) for (; rest >= value; rest -= value) text += numeral;
      return type === "I" ? text.toUpperCase() : text;
    }
    return String(n);
  }

  function linearize(root) {
    const lines = [];
    let line = "";
    let marker = "";
    let inPre = 0;
    const endLine = () => {
      if (line.trim() !== "") lines.push(line);
      line = "";
    };
    const put = (text) => {
      if (marker && text.trim() !== "") {
        line += marker;
        marker = "";
      }
      line += text;
    };
    const cellText = (cell) => linearize(cell).split("\n").join(" ");
    const walk = (node) => {
      if (node.nodeType === 3) {
        if (inPre === 0) {
          put(node.textContent.replace(/[ \t\n\r\f]+/g, " "));
          return;
        }
        const parts = node.textContent.split("\n");
        parts.forEach((part, i) => {
          if (i > 0) {
            lines.push(line);
            line = "";
          }
          put(part);
        });
        return;
      }
      if (node.nodeType !== 1 && node.nodeType !== 9 && node.nodeType !== 11) return;
      const name = node.localName;
      if (name === "br") {
        lines.push(line);
        line = "";
        return;
      }
      if (name === "table") {
        endLine();
        if (node.caption) put(cellText(node.caption));
        endLine();
        for (const row of node.rows || []) {
          if (row.cells.length === 0) continue;
          lines.push(Array.from(row.cells, cellText).join(CELL_SEPARATOR));
        }
        return;
      }
      const block = BLOCK_TAGS.has(name);
      if (block) endLine();
      if (name === "pre") inPre += 1;
      if (name === "ol" || name === "ul") {
        const numbered = name === "ol";
        let number = parseInt(node.getAttribute("start") || "1", 10);
        if (!Number.isFinite(number)) number = 1;
        const type = node.getAttribute("type") || "1";
        for (const child of node.childNodes) {
          if (child.nodeType === 1 && child.localName === "li") {
            const value = parseInt(child.getAttribute("value") || "", 10);
            if (Number.isFinite(value)) number = value;
            endLine();
            marker = numbered ? listNumber(number, type) + ". " : "";
            number += 1;
          }
          walk(child);
        }
        marker = "";
      } else {
        for (const child of node.childNodes) walk(child);
      }
      if (name === "pre") inPre -= 1;
      if (block) endLine();
    };
    walk(root);
    endLine();
    return normalizeText(lines.join("\n"));
  }

  function extractMain(doc, sourceUrl) {
    const copy = pickMainContainer(doc).cloneNode(true);
    extractMathTexScripts(copy);
    stripNoise(copy);
    extractKatexAnnotations(copy);
    extractMathJaxV3(copy);
    extractPandocMath(copy);
    extractMathml(copy);
    const images = collectImages(copy, doc, sourceUrl);
    return { text: linearize(copy), images, title: (doc.title || "").trim() };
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
