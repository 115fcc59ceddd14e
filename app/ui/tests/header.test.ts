import { afterEach, describe, expect, it } from "vitest";
import { FakeShell, settle, status } from "./fakeShell";
import { buttonByText, mountPage } from "./mountPage";
import type { StatusReport } from "../src/types";

afterEach(() => {
  document.body.innerHTML = "";
});

function header(wrapper: Awaited<ReturnType<typeof mountPage>>["wrapper"]) {
  const h = wrapper.find("header");
  return {
    badge: h.find("[data-test=badge]"),
    hints: h.findAll(".engine-hint").map((e) => e.text()),
    buttons: h.findAll("button").map((b) => ({ text: b.text(), disabled: b.element.disabled })),
    count: h.find("[data-test=count]").text(),
  };
}

describe("header", () => {
  it.each([
    {
      when: "before the first status",
      report: null,
      paused: false,
      badge: "已停止",
      tone: "stopped",
      hints: [],
      buttons: [{ text: "启动", disabled: true }],
      count: "任务 -/-",
    },
    {
      when: "stopped",
      report: status({ tasks_total: 3, tasks_enabled: 2 }),
      paused: false,
      badge: "已停止",
      tone: "stopped",
      hints: [],
      buttons: [{ text: "启动", disabled: false }],
      count: "任务 2/3",
    },
    {
      when: "run by another process",
      report: status({ engine: "external", tasks_total: 1, tasks_enabled: 0 }),
      paused: false,
      badge: "外部运行",
      tone: "external",
      hints: ["引擎由 ferrowin watch 运行中"],
      buttons: [{ text: "启动", disabled: true }],
      count: "任务 0/1",
    },
    {
      when: "running",
      report: status({ engine: "running" }),
      paused: false,
      badge: "运行中",
      tone: "running",
      hints: [],
      buttons: [
        { text: "暂停", disabled: false },
        { text: "停止", disabled: false },
      ],
      count: "任务 0/0",
    },
    {
      when: "running and paused",
      report: status({ engine: "running" }),
      paused: true,
      badge: "运行中",
      tone: "running",
      hints: ["已暂停"],
      buttons: [
        { text: "恢复", disabled: false },
        { text: "停止", disabled: false },
      ],
      count: "任务 0/0",
    },
  ])("$when", async ({ report, paused, badge, tone, hints, buttons, count }) => {
    const shell = new FakeShell();
    // A status that never arrives keeps the page at its first state.
    shell.on("get_status", () => (report ? report : new Promise(() => {})));
    shell.install();
    const { store, wrapper } = await mountPage();
    store.page.state.paused = paused;
    await settle();
    const h = header(wrapper);
    expect(h.badge.text()).toBe(badge);
    expect(h.badge.classes()).toContain(tone);
    expect(h.hints).toEqual(hints);
    expect(h.buttons).toEqual(buttons);
    expect(h.count).toBe(count);
  });

  it("start, pause and stop drive the commands and the page's own paused flag", async () => {
    const shell = new FakeShell();
    let engine: StatusReport["engine"] = "stopped";
    shell.on("get_status", () => status({ engine }));
    shell.on("start_engine", () => ((engine = "running"), "running"));
    shell.on("stop_engine", () => ((engine = "stopped"), null));
    shell.on("set_paused", () => null);
    shell.install();
    const { wrapper } = await mountPage();

    await buttonByText(wrapper, "启动").trigger("click");
    await settle();
    expect(header(wrapper).badge.text()).toBe("运行中");

    await buttonByText(wrapper, "暂停").trigger("click");
    await settle();
    expect(shell.callsOf("set_paused").map((c) => c.args)).toEqual([{ paused: true }]);
    expect(header(wrapper).hints).toEqual(["已暂停"]);
    const statusCalls = shell.callsOf("get_status").length;

    await buttonByText(wrapper, "恢复").trigger("click");
    await settle();
    expect(shell.callsOf("set_paused").map((c) => c.args)).toEqual([{ paused: true }, { paused: false }]);
    // A pause toggle does not ask for the status again.
    expect(shell.callsOf("get_status").length).toBe(statusCalls);

    await buttonByText(wrapper, "暂停").trigger("click");
    await settle();
    await buttonByText(wrapper, "停止").trigger("click");
    await settle();
    expect(header(wrapper).badge.text()).toBe("已停止");

    // Stopping cleared the paused flag, so the next engine starts unpaused.
    await buttonByText(wrapper, "启动").trigger("click");
    await settle();
    expect(header(wrapper).buttons[0].text).toBe("暂停");
  });

  it("a start refused by the engine lock shows the error unchanged and the refreshed status", async () => {
    const shell = new FakeShell();
    let engine: StatusReport["engine"] = "stopped";
    shell.on("get_status", () => status({ engine }));
    shell.on("start_engine", () => {
      engine = "external";
      throw "引擎已由 ferrowin watch 运行";
    });
    shell.install();
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "启动").trigger("click");
    await settle();
    expect(wrapper.find("[data-test=message]").text()).toBe("引擎已由 ferrowin watch 运行");
    expect(header(wrapper).badge.text()).toBe("外部运行");
    expect(header(wrapper).buttons).toEqual([{ text: "启动", disabled: true }]);
  });
});
