import { afterEach, describe, expect, it, vi } from "vitest";
import { commandDeadlineMs, errorText, invoke, writeClipboard } from "../src/shell";
import { FakeShell } from "./fakeShell";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.ondravel;
});

describe("shell wrapper", () => {
  it.each([
    ["text", "text"],
    [new Error("boom"), "boom"],
    [{ message: "from object" }, "from object"],
    [42, "42"],
    [null, "null"],
  ])("error %j reads %j", (e, text) => {
    expect(errorText(e)).toBe(text);
  });

  it("passes the arguments through and none where a command takes none", async () => {
    const shell = new FakeShell().install();
    shell.on("set_paused", () => null);
    await invoke("get_status");
    await invoke("set_paused", { paused: true });
    expect(shell.calls).toEqual([
      { name: "get_status", args: undefined },
      { name: "set_paused", args: { paused: true } },
    ]);
  });

  it("rejects with the command's error text", async () => {
    new FakeShell().failing("get_status", "坏了").install();
    await expect(invoke("get_status")).rejects.toBe("坏了");
  });

  it("rejects with a text when the program is not there", async () => {
    await expect(invoke("get_status")).rejects.toMatch(/window\.ondravel/);
  });

  it.each([
    ["get_status", commandDeadlineMs.normal],
    ["ai_generate_script", commandDeadlineMs.slow],
  ] as const)("gives up on %s after %d ms without an answer", async (name, ms) => {
    vi.useFakeTimers();
    const shell = new FakeShell();
    shell.on(name, () => new Promise(() => {}));
    shell.install();
    const pending = name === "get_status" ? invoke(name) : invoke(name, { name: "a", request: "r" });
    const outcome = pending.then(
      () => "answered",
      (e: string) => e,
    );
    await vi.advanceTimersByTimeAsync(ms - 1);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe(`命令 ${name} 超时：${ms / 1000} 秒内无应答`);
  });

  it("copies through the old copy command where there is no asynchronous clipboard", async () => {
    const clipboard = Object.getOwnPropertyDescriptor(window.navigator, "clipboard");
    Object.defineProperty(window.navigator, "clipboard", { value: undefined, configurable: true });
    const exec = vi.fn((_cmd: string) => true);
    document.execCommand = exec as unknown as typeof document.execCommand;
    try {
      await writeClipboard("abc");
      expect(exec).toHaveBeenCalledWith("copy");
      expect(document.querySelector("textarea")).toBeNull();
      exec.mockReturnValue(false);
      await expect(writeClipboard("abc")).rejects.toThrow("剪贴板不可用");
    } finally {
      if (clipboard) Object.defineProperty(window.navigator, "clipboard", clipboard);
      else delete (window.navigator as { clipboard?: unknown }).clipboard;
    }
  });
});
