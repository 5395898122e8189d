import { describe, expect, it } from "vitest";
import { mcpAddress } from "./McpTab";
import { restBase } from "./RestTab";
import { maskToken, phraseMatches, stdioSnippet } from "./shared";

describe("server screens", () => {
  it.each([
    ["我理解风险", true],
    ["我理解风险 ", false],
    [" 我理解风险", false],
    ["我理解", false],
    ["fskqo", false],
  ])("phrase %j unlocks: %s", (typed, ok) => expect(phraseMatches(typed)).toBe(ok));

  it("offers the command-line tool's server mode with the library in the environment", () => {
    const snippet = stdioSnippet("/home/t/题库");
    expect(JSON.parse(snippet)).toEqual({
      mcpServers: { lorvix: { command: "lorvix", args: ["serve", "--mcp"], env: { LORVIX_LIBRARY: "/home/t/题库" } } },
    });
    expect(snippet.split("\n")[1]).toBe('  "mcpServers": {');
  });

  it("masks all but the ends of a token", () => {
    expect(maskToken("0123456789abcdef")).toBe("0123••••••••cdef");
    expect(maskToken("short")).toBe("•••••");
  });

  it.each([
    [{ http_bind: "0.0.0.0", http_port: 9000 }, { addr: "127.0.0.1:9100", token: "t" }, "http://127.0.0.1:9100/mcp"],
    [{ http_bind: "0.0.0.0", http_port: 9000 }, null, "http://0.0.0.0:9000/mcp"],
    [{ http_bind: "", http_port: 9000 }, null, "http://127.0.0.1:9000/mcp"],
    [{ http_bind: "127.0.0.1", http_port: null }, null, null],
  ])("MCP address of %j with status %j", (s, status, address) =>
    expect(mcpAddress({ enabled: true, enabled_at: null, http_token: null, ...s }, status)).toBe(address),
  );

  it("writes the REST base address of the running server only", () => {
    expect(restBase({ addr: "127.0.0.1:8787", lib_path: "/l" })).toBe("http://127.0.0.1:8787/api/v1");
    expect(restBase({ addr: "[::1]:8787", lib_path: "/l" })).toBe("http://[::1]:8787/api/v1");
    expect(restBase(null)).toBeNull();
  });
});
