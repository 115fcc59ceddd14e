import { afterEach, describe, expect, it } from "vitest";
import type { HistoryRow } from "../src/types";
import { FakeShell, settle, task } from "./fakeShell";
import { buttonByText, mountPage } from "./mountPage";

afterEach(() => {
  document.body.innerHTML = "";
});

function row(over: Partial<HistoryRow> = {}): HistoryRow {
  return {
    ts: "2026-05-01 08:00:00",
    task: "pics",
    src: "C:\\in\\a.jpg",
    result: "/out/a.webp",
    orig_bytes: 1536,
    result_bytes: 0,
    status: "ok",
    error: "",
    ...over,
  };
}

async function openTab(label: string, configure: (s: FakeShell) => void) {
  const shell = new FakeShell();
  shell.on("list_tasks", () => [task("pics"), task("docs")]);
  configure(shell);
  shell.install();
  const mounted = await mountPage();
  await buttonByText(mounted.wrapper, label).trigger("click");
  await settle();
  return { shell, ...mounted };
}

describe("history view", () => {
  it("shows the rows with file names, sizes, status colours and tooltips", async () => {
    const { shell, wrapper } = await openTab("历史", (s) =>
      s.on("list_history", () => [
        row(),
        row({ src: "/in/<b onclick=x>b.png", result: "", result_bytes: 0, orig_bytes: 0, status: "fail", error: "解码失败: <x>" }),
      ]),
    );
    expect(shell.callsOf("list_history").map((c) => c.args)).toEqual([{ limit: 50, task: null }]);
    expect(wrapper.findAll("th").map((th) => th.text())).toEqual(["时间", "任务", "原图", "结果", "原KB", "果KB", "状态"]);
    const rows = wrapper.findAll("[data-test=history-row]");
    const cells = (i: number) => rows[i].findAll("td");
    expect(cells(0).map((td) => td.text())).toEqual(["2026-05-01 08:00:00", "pics", "a.jpg", "a.webp", "1.5 KB", "0.0 KB", "ok"]);
    expect(cells(0)[2].attributes("title")).toBe("C:\\in\\a.jpg");
    expect(cells(0)[3].attributes("title")).toBe("/out/a.webp");
    expect(cells(0)[6].classes()).toEqual(["status", "ok"]);
    expect(cells(1).map((td) => td.text())).toEqual(["2026-05-01 08:00:00", "pics", "<b onclick=x>b.png", "", "0.0 KB", "0.0 KB", "fail"]);
    expect(cells(1)[6].classes()).toEqual(["status", "fail"]);
    expect(cells(1)[6].attributes("title")).toBe("解码失败: <x>");
    expect(rows[1].find("b").exists()).toBe(false);
  });

  it("shows the empty row, and sends the filter and the limit as chosen", async () => {
    const { shell, wrapper } = await openTab("历史", (s) => s.on("list_history", () => []));
    const empty = wrapper.find("td[colspan='7']");
    expect(empty.text()).toBe("暂无历史记录");
    expect(wrapper.findAll("#history-task option").map((o) => [o.attributes("value"), o.text()])).toEqual([
      ["", "全部"],
      ["pics", "pics"],
      ["docs", "docs"],
    ]);
    await wrapper.find("#history-task").setValue("docs");
    await settle();
    await wrapper.find("#history-limit").setValue("0");
    await settle();
    await wrapper.find("#history-limit").setValue("20");
    await settle();
    await wrapper.find("#history-task").setValue("");
    await settle();
    await buttonByText(wrapper, "刷新").trigger("click");
    await settle();
    expect(shell.callsOf("list_history").map((c) => c.args)).toEqual([
      { limit: 50, task: null },
      { limit: 50, task: "docs" },
      { limit: null, task: "docs" },
      { limit: 20, task: "docs" },
      { limit: 20, task: null },
      { limit: 20, task: null },
    ]);
  });

  it("a failed reload keeps the rows it showed", async () => {
    let fail = false;
    const { wrapper } = await openTab("历史", (s) =>
      s.on("list_history", () => {
        if (fail) throw "打开历史库失败: /data/history.db";
        return [row()];
      }),
    );
    fail = true;
    await buttonByText(wrapper, "刷新").trigger("click");
    await settle();
    expect(wrapper.findAll("[data-test=history-row]").length).toBe(1);
    expect(wrapper.find("[data-test=message]").text()).toBe("读取历史失败: 打开历史库失败: /data/history.db");
  });
});

describe("log view", () => {
  it.each([
    [[], "暂无日志"],
    [["[INFO] a", "<script>x</script>"], "[INFO] a\n<script>x</script>"],
  ])("lines %j show %j", async (lines, text) => {
    const { shell, wrapper } = await openTab("日志", (s) => s.on("get_logs", () => lines));
    expect(shell.callsOf("get_logs").map((c) => c.args)).toEqual([{ lines: 200 }]);
    const log = wrapper.find("[data-test=log]");
    expect(log.element.textContent).toBe(text);
    expect(log.find("script").exists()).toBe(false);
    expect(wrapper.text()).toContain("尾部 200 行");
  });

  it("reloads on every entry of its tab and on 刷新", async () => {
    const { shell, wrapper } = await openTab("日志", (s) => s.on("get_logs", () => []));
    await buttonByText(wrapper, "刷新").trigger("click");
    await buttonByText(wrapper, "任务").trigger("click");
    await buttonByText(wrapper, "日志").trigger("click");
    await settle();
    expect(shell.callsOf("get_logs").length).toBe(3);
  });
});

describe("settings view", () => {
  it("loads the stored settings, saves the typed values untrimmed, and tests the saved ones", async () => {
    let test = (_r: string) => {};
    const { shell, wrapper } = await openTab("设置", (s) =>
      s
        .on("get_ai_settings", () => ({ api_base: "http://127.0.0.1:9/v1", api_key: "k", model: "m" }))
        .on("save_ai_settings_cmd", () => null)
        .on("test_ai_connection", () => new Promise((resolve) => (test = resolve))),
    );
    const input = (id: string) => wrapper.find(`#${id}`).element as HTMLInputElement;
    expect([input("ai-base").value, input("ai-key").value, input("ai-model").value]).toEqual(["http://127.0.0.1:9/v1", "k", "m"]);
    expect(input("ai-key").type).toBe("password");
    expect(input("ai-base").placeholder).toBe("https://api.openai.com/v1");
    expect(input("ai-key").placeholder).toBe("sk-...");
    expect(input("ai-model").placeholder).toBe("gpt-4o-mini");
    await wrapper.find("#ai-model").setValue(" gpt-x ");
    await buttonByText(wrapper, "保存").trigger("click");
    await settle();
    expect(shell.callsOf("save_ai_settings_cmd").map((c) => c.args)).toEqual([
      { s: { api_base: "http://127.0.0.1:9/v1", api_key: "k", model: " gpt-x " } },
    ]);
    const button = () => wrapper.find<HTMLButtonElement>("[data-test=test-connection]");
    await button().trigger("click");
    await settle();
    expect(button().text()).toBe("测试中…");
    expect(button().element.disabled).toBe(true);
    expect(shell.callsOf("test_ai_connection")).toEqual([{ name: "test_ai_connection", args: undefined }]);
    test("pong");
    await settle();
    expect(button().text()).toBe("测试连接");
    expect(button().element.disabled).toBe(false);
    expect(wrapper.find("[data-test=message]").text()).toBe("连接成功，模型回复：pong");
  });

  it("entering the tab again replaces unsaved edits; a failed load keeps the form", async () => {
    let fail = false;
    const { wrapper } = await openTab("设置", (s) =>
      s.on("get_ai_settings", () => {
        if (fail) throw "x";
        return { api_base: "b", api_key: "", model: "m" };
      }),
    );
    await wrapper.find("#ai-model").setValue("edited");
    await buttonByText(wrapper, "任务").trigger("click");
    await buttonByText(wrapper, "设置").trigger("click");
    await settle();
    expect((wrapper.find("#ai-model").element as HTMLInputElement).value).toBe("m");
    await wrapper.find("#ai-model").setValue("edited");
    fail = true;
    await buttonByText(wrapper, "任务").trigger("click");
    await buttonByText(wrapper, "设置").trigger("click");
    await settle();
    expect((wrapper.find("#ai-model").element as HTMLInputElement).value).toBe("edited");
    expect(wrapper.find("[data-test=message]").text()).toBe("读取 AI 设置失败: x");
  });
});

describe("tabs", () => {
  it("are in order, highlight the current view, and 任务 reloads nothing", async () => {
    const { shell, wrapper } = await openTab("任务", () => {});
    const tabs = wrapper.findAll("[role=tab]");
    expect(tabs.map((t) => t.text())).toEqual(["任务", "历史", "日志", "设置"]);
    expect(tabs.map((t) => t.classes().includes("active"))).toEqual([true, false, false, false]);
    expect(shell.calls.map((c) => c.name).sort()).toEqual(["get_status", "list_tasks"]);
  });
});
