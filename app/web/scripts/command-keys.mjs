// Prints the argument keys of every command the interface declares, as JSON:
// { "<command>": { "<key>": <optional?> } }, read with the compiler's own
// checker from the `Commands` interface of the file given (default: the
// frame's command map), so aliases and intersections count as tsc sees them.
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const here = path.dirname(fileURLToPath(import.meta.url));
const file = path.resolve(process.argv[2] ?? path.join(here, "../src/frame/commandMap.ts"));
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
const out = {};
const commands = checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(declaration.name));
for (const command of checker.getPropertiesOfType(commands)) {
  const entry = checker.getTypeOfSymbolAtLocation(command, declaration);
  const args = entry.getProperty("args");
  if (!args) {
    console.error(`command-keys: ${command.name} declares no args`);
    process.exit(2);
  }
  const keys = {};
  for (const key of checker.getPropertiesOfType(checker.getTypeOfSymbolAtLocation(args, declaration)))
    keys[key.name] = optional(key);
  out[command.name] = keys;
}
process.stdout.write(JSON.stringify(out));
