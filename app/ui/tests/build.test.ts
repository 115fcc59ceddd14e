// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import { build } from "vite";
import { pageFiles } from "../vite.config";

const root = fileURLToPath(new URL("..", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "ondravel-page-"));

afterAll(() => rmSync(out, { recursive: true, force: true }));

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [relative(out, path)];
  });
}

describe("page build", () => {
  it("writes exactly the three embedded files, the page pointing at the other two", async () => {
    await build({ root, logLevel: "silent", build: { outDir: out } });
    expect(filesUnder(out).sort()).toEqual(["assets/index-BAAGJYvn.js", "assets/index-DhTMXG02.css", "index.html"]);
    const html = readFileSync(join(out, "index.html"), "utf8");
    expect(html).toContain('<html lang="zh-CN">');
    expect(html).toContain("<title>Ondravel</title>");
    expect(html).toContain('<div id="app"></div>');
    expect(html).toContain(`<script type="module" crossorigin src="./${pageFiles.script}"></script>`);
    expect(html).toContain(`href="./${pageFiles.style}"`);
    expect(html.match(/<script/g)?.length).toBe(1);
  }, 60_000);
});
