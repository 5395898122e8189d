// Prints the argument keys of every command the interface declares, as JSON:
// { "<command>": { "<key>": <optional?> } }, read with the compiler's own
// checker from the `Commands` interface of the file given (default: the
// frame's command map), so aliases and intersections count as tsc sees them.
// With --replies it prints each command's reply shape instead: "string",
// "number", "boolean", "null", "bytes", "unknown", {"array": S},
// {"nullable": S}, {"map": S}, {"tuple": [S…]}, {"oneOf": [S…]} and
// {"object": {"<key>": {"optional": b, "shape": S}}, "open": b}; a type met
// again inside itself is "recursive".
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const here = path.dirname(fileURLToPath(import.meta.url));
const replies = process.argv.includes("--replies");
const file = path.resolve(process.argv.slice(2).find((a) => !a.startsWith("--")) ?? path.join(here, "../src/frame/commandMap.ts"));
const program = ts.createProgram([file], {
  target: ts.ScriptTarget.ES2022,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  strict: true,
  skipLibCheck: true,
  noEmit: true,
  types: [],
});
const source = program.getSourceFile(file);
if (!source) {
  console.error(`command-keys: cannot read ${file}`);
  process.exit(2);
}
const checker = program.getTypeChecker();
const declaration = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === "Commands");
if (!declaration) {
  console.error(`command-keys: no interface Commands in ${file}`);
  process.exit(2);
}
const optional = (symbol) => (symbol.flags & ts.SymbolFlags.Optional) !== 0;

const F = ts.TypeFlags;
function shapeOf(type, path) {
  if (type.flags & (F.Any | F.Unknown)) return "unknown";
  if (type.flags & (F.Null | F.Undefined | F.Void)) return "null";
  if (type.flags & F.StringLike) return "string";
  if (type.flags & F.NumberLike) return "number";
  if (type.flags & F.BooleanLike) return "boolean";
  if (type.isUnion()) {
    const parts = [];
    let nullable = false;
    for (const t of type.types) {
      const s = shapeOf(t, path);
      if (s === "null") nullable = true;
      else if (!parts.some((p) => JSON.stringify(p) === JSON.stringify(s))) parts.push(s);
    }
    const one = parts.length === 1 ? parts[0] : parts.length === 0 ? "null" : { oneOf: parts };
    return nullable && one !== "null" ? { nullable: one } : one;
  }
  const name = type.getSymbol()?.getName();
  if (name === "ArrayBuffer" || name === "Uint8Array") return "bytes";
  if (path.includes(type)) return "recursive";
  const inner = [...path, type];
  if (checker.isTupleType(type)) return { tuple: checker.getTypeArguments(type).map((t) => shapeOf(t, inner)) };
  if (checker.isArrayType(type)) return { array: shapeOf(checker.getTypeArguments(type)[0], inner) };
  const props = checker.getPropertiesOfType(type);
  const index = checker.getIndexInfoOfType(type, ts.IndexKind.String);
  if (props.length === 0 && index) return { map: shapeOf(index.type, inner) };
  const keys = {};
  for (const p of props)
    keys[p.name] = { optional: optional(p), shape: shapeOf(checker.getTypeOfSymbolAtLocation(p, declaration), inner) };
  return { object: keys, open: Boolean(index) };
}

const out = {};
const commands = checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(declaration.name));
for (const command of checker.getPropertiesOfType(commands)) {
  const entry = checker.getTypeOfSymbolAtLocation(command, declaration);
  const args = entry.getProperty("args");
  if (!args) {
    console.error(`command-keys: ${command.name} declares no args`);
    process.exit(2);
  }
  if (replies) {
    const reply = entry.getProperty("reply");
    if (!reply) {
      console.error(`command-keys: ${command.name} declares no reply`);
      process.exit(2);
    }
    out[command.name] = shapeOf(checker.getTypeOfSymbolAtLocation(reply, declaration), []);
    continue;
  }
  const keys = {};
  for (const key of checker.getPropertiesOfType(checker.getTypeOfSymbolAtLocation(args, declaration)))
    keys[key.name] = optional(key);
  out[command.name] = keys;
}
process.stdout.write(JSON.stringify(out));
