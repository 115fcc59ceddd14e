import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { firstUpdateCheckMs, updateCheckEveryMs } from "../src/page";
import type { DownloadEvent } from "../src/types";
import { FakeShell, settle } from "./fakeShell";
import { buttonByText, mountPage } from "./mountPage";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

/** A download the test drives event by event. */
function controlledDownload(shell: FakeShell) {
  const d = {
    emit: (_e: DownloadEvent) => {},
    finish: () => {},
    fail: (_e: unknown) => {},
    started: 0,
  };
  shell.download = (onEvent) =>
    new Promise<void>((resolve, reject) => {
      d.started++;
      d.emit = onEvent;
      d.finish = resolve;
      d.fail = reject;
    });
  return d;
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

describe("update check", () => {
  it("runs 3 s after mounting and every 4 hours from mounting", async () => {
    const shell = new FakeShell().install();
    const checks = vi.fn(async () => null);
    shell.checkUpdateAnswer = checks;
    await mountPage();
    await advance(firstUpdateCheckMs - 1);
    expect(checks).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(checks).toHaveBeenCalledTimes(1);
    await advance(updateCheckEveryMs - firstUpdateCheckMs - 1);
    expect(checks).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(checks).toHaveBeenCalledTimes(2);
    await advance(updateCheckEveryMs);
    expect(checks).toHaveBeenCalledTimes(3);
  });

  it("no update offered: nothing shown", async () => {
    new FakeShell().install();
    const { wrapper } = await mountPage();
    await advance(firstUpdateCheckMs);
    expect(wrapper.find("[data-test=update-overlay]").exists()).toBe(false);
  });

  it("a check that fails before downloading only warns on the console", async () => {
    const shell = new FakeShell().install();
    shell.checkUpdateAnswer = async () => {
      throw "feed unreachable";
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, wrapper } = await mountPage();
    await advance(firstUpdateCheckMs);
    expect(warn).toHaveBeenCalledWith("update check failed", "feed unreachable");
    expect(store.page.state.updatePhase).toBe("idle");
    expect(store.page.state.updateBusy).toBe(false);
    expect(wrapper.find("[data-test=update-overlay]").exists()).toBe(false);
  });

  it("downloads with the percent held at 99 until finished, then offers the restart", async () => {
    const shell = new FakeShell().install();
    shell.checkUpdateAnswer = async () => ({ version: "0.6.0", notes: "", date: "" });
    const download = controlledDownload(shell);
    const { store, wrapper } = await mountPage();
    await advance(firstUpdateCheckMs);
    const overlay = () => wrapper.find("[data-test=update-overlay]");
    expect(overlay().find("h2").text()).toBe("发现新版本 0.6.0");
    expect(overlay().text()).toContain("当前版本 0.5.0，下载完成后重启应用即可完成更新");

    const steps: [DownloadEvent, number][] = [
      [{ event: "Started", data: { contentLength: 1000 } }, 0],
      [{ event: "Progress", data: { chunkLength: 250 } }, 25],
      [{ event: "Progress", data: { chunkLength: 749 } }, 99],
      [{ event: "Progress", data: { chunkLength: 1 } }, 99],
      [{ event: "Progress", data: { chunkLength: 500 } }, 99],
      [{ event: "Finished" }, 99],
    ];
    for (const [event, percent] of steps) {
      download.emit(event);
      await settle();
      expect(store.page.state.updatePercent).toBe(percent);
      expect(overlay().find("[data-test=phase]").text()).toBe(`正在下载… ${percent}%`);
      expect(overlay().find("[data-test=fill]").attributes("style")).toContain(`width: ${percent}%`);
    }
    download.finish();
    await settle();
    expect(store.page.state.updatePercent).toBe(100);
    expect(overlay().find("[data-test=phase]").text()).toBe("下载完成");
    await buttonByText(wrapper, "立即重启").trigger("click");
    await settle();
    expect(shell.restarts).toBe(1);
  });

  it("a download without a total keeps its percent until it finishes", async () => {
    const shell = new FakeShell().install();
    shell.checkUpdateAnswer = async () => ({ version: "0.6.0" });
    const download = controlledDownload(shell);
    const { store } = await mountPage();
    await advance(firstUpdateCheckMs);
    download.emit({ event: "Started", data: {} });
    download.emit({ event: "Progress", data: { chunkLength: 4096 } });
    await settle();
    expect(store.page.state.updatePercent).toBe(0);
    download.finish();
    await settle();
    expect(store.page.state.updatePercent).toBe(100);
    expect(store.page.state.updatePhase).toBe("ready");
  });

  it("a failed download shows the retry, which keeps the last percent until new progress", async () => {
    const shell = new FakeShell().install();
    shell.checkUpdateAnswer = async () => ({ version: "0.6.0" });
    shell.versionAnswer = async () => {
      throw "no version";
    };
    const download = controlledDownload(shell);
    const { store, wrapper } = await mountPage();
    await advance(firstUpdateCheckMs);
    const overlay = () => wrapper.find("[data-test=update-overlay]");
    expect(overlay().text()).toContain("当前版本 …，下载完成后重启应用即可完成更新");
    download.emit({ event: "Started", data: { contentLength: 100 } });
    download.emit({ event: "Progress", data: { chunkLength: 40 } });
    download.fail("connection reset");
    await settle();
    expect(store.page.state.updatePhase).toBe("error");
    expect(overlay().find("[data-test=phase]").text()).toBe("下载失败，请重试");

    await buttonByText(wrapper, "重试").trigger("click");
    await settle();
    expect(download.started).toBe(2);
    expect(store.page.state.updatePhase).toBe("downloading");
    expect(store.page.state.updatePercent).toBe(40);
    download.emit({ event: "Started", data: { contentLength: 200 } });
    download.emit({ event: "Progress", data: { chunkLength: 20 } });
    await settle();
    expect(store.page.state.updatePercent).toBe(10);
  });

  it("a check does nothing while another runs, also the 4-hour one under the overlay", async () => {
    const shell = new FakeShell().install();
    const checks = vi.fn(async () => ({ version: "0.6.0" }));
    shell.checkUpdateAnswer = checks;
    const download = controlledDownload(shell);
    const { store } = await mountPage();
    await advance(firstUpdateCheckMs);
    await store.page.checkForUpdate();
    expect(checks).toHaveBeenCalledTimes(1);
    download.finish();
    await settle();
    expect(store.page.state.updatePhase).toBe("ready");
    // A later periodic check offered the update again downloads again.
    await advance(updateCheckEveryMs);
    expect(checks).toHaveBeenCalledTimes(2);
    expect(store.page.state.updatePhase).toBe("downloading");
  });

  it("stops its timers when the page goes", async () => {
    const shell = new FakeShell().install();
    const checks = vi.fn(async () => null);
    shell.checkUpdateAnswer = checks;
    const { wrapper } = await mountPage();
    wrapper.unmount();
    await advance(updateCheckEveryMs * 2);
    expect(checks).not.toHaveBeenCalled();
  });
});
