import { afterEach, describe, expect, it, vi } from "vitest";
import type { Message } from "../src/page";
import type { Store } from "../src/store";
import { FakeShell, settle, status, task } from "./fakeShell";
import { mountPage } from "./mountPage";

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

const before: Message = { kind: "warn", text: "之前的消息" };
const kept = "kept" as const;
const cleared = null;

interface Case {
  action: string;
  shell?: (s: FakeShell) => void;
  /** runs before the earlier message is set */
  prepare?: (store: Store) => Promise<void> | void;
  act: (store: Store) => Promise<unknown> | unknown;
  expected: Message | typeof kept | null;
}

const err = (text: string): Message => ({ kind: "error", text });
const ok = (text: string): Message => ({ kind: "ok", text });
const openEditor = (store: Store) => store.tasks.openEditor("a");
const generate = (store: Store) => {
  store.tasks.state.requestText = "转 webp";
  return store.tasks.generate();
};
const withPreview = async (store: Store) => {
  await store.tasks.openEditor("a");
  store.tasks.state.preview = "function on_file(f) end";
};

const cases: Case[] = [
  { action: "start", act: (s) => s.page.startEngine(), expected: cleared },
  { action: "start refused", shell: (f) => f.failing("start_engine", "x"), act: (s) => s.page.startEngine(), expected: err("x") },
  { action: "stop", act: (s) => s.page.stopEngine(), expected: cleared },
  { action: "stop failed", shell: (f) => f.failing("stop_engine", "x"), act: (s) => s.page.stopEngine(), expected: err("停止失败: x") },
  { action: "pause", act: (s) => s.page.togglePause(), expected: kept },
  { action: "pause failed", shell: (f) => f.failing("set_paused", "x"), act: (s) => s.page.togglePause(), expected: err("切换暂停失败: x") },
  { action: "status refresh failed", shell: (f) => f.failing("get_status", "x"), act: (s) => s.page.refreshStatus(), expected: err("获取状态失败: x") },
  { action: "task list refresh failed", shell: (f) => f.failing("list_tasks", "x"), act: (s) => s.page.refreshTasks(), expected: err("读取任务失败: x") },
  { action: "new-task form opened", act: (s) => s.tasks.openForm(), expected: cleared },
  { action: "new-task form cancelled", act: (s) => s.tasks.closeForm(), expected: kept },
  {
    action: "task created",
    act: (s) => {
      s.tasks.openForm();
      s.page.setMessage(before.kind, before.text);
      Object.assign(s.tasks.state.form, { name: " pics ", watch: "D:/pics", output: "D:/pics-webp" });
      return s.tasks.submitForm();
    },
    expected: ok("已创建任务「pics」，默认脚本已生成，点「编辑脚本」修改处理逻辑"),
  },
  {
    action: "task creation refused",
    shell: (f) => f.failing("create_task", "任务目录已存在: /data/tasks/pics"),
    act: (s) => {
      Object.assign(s.tasks.state.form, { name: "pics", watch: "a", output: "b" });
      return s.tasks.submitForm();
    },
    expected: err("创建失败: 任务目录已存在: /data/tasks/pics"),
  },
  { action: "form without a name", act: (s) => s.tasks.submitForm(), expected: err("任务名不能为空") },
  { action: "enable toggled", act: (s) => s.tasks.toggleEnabled(task("a")), expected: cleared },
  { action: "enable toggle failed", shell: (f) => f.failing("set_task_enabled", "x"), act: (s) => s.tasks.toggleEnabled(task("a")), expected: err("切换失败: x") },
  { action: "task deleted", act: (s) => s.tasks.removeTask("a"), expected: cleared },
  {
    action: "deletion cancelled",
    act: (s) => {
      vi.spyOn(window, "confirm").mockReturnValue(false);
      return s.tasks.removeTask("a");
    },
    expected: kept,
  },
  { action: "deletion failed", shell: (f) => f.failing("remove_task", "x"), act: (s) => s.tasks.removeTask("a"), expected: err("删除失败: x") },
  { action: "editor opened", act: openEditor, expected: cleared },
  { action: "editor failed to open", shell: (f) => f.failing("get_script", "x"), act: openEditor, expected: err("读取脚本失败: x") },
  { action: "editor cancelled", prepare: openEditor, act: (s) => s.tasks.closeEditor(), expected: kept },
  { action: "AI panel toggled", prepare: openEditor, act: (s) => s.tasks.toggleAiPanel(), expected: kept },
  { action: "script saved", prepare: openEditor, act: (s) => s.tasks.saveEditorScript(), expected: ok("任务「a」脚本已保存并通过校验") },
  {
    action: "script refused",
    shell: (f) => f.failing("save_script", "脚本校验失败: 语法错误"),
    prepare: openEditor,
    act: (s) => s.tasks.saveEditorScript(),
    expected: err("脚本校验失败: 语法错误"),
  },
  { action: "prompt copied", prepare: openEditor, act: (s) => s.tasks.copyAiPrompt(), expected: ok("AI 提示词已复制到剪贴板，可交给 AI 工具阅读后改写脚本") },
  { action: "prompt unreadable", shell: (f) => f.failing("get_ai_prompt", "x"), prepare: openEditor, act: (s) => s.tasks.copyAiPrompt(), expected: err("复制失败: x") },
  {
    action: "clipboard refused",
    prepare: openEditor,
    act: (s) => {
      vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new Error("denied"));
      return s.tasks.copyAiPrompt();
    },
    expected: err("复制失败: denied"),
  },
  {
    action: "script generated",
    prepare: openEditor,
    act: generate,
    expected: kept,
  },
  {
    action: "generation without key",
    shell: (f) => f.failing("ai_generate_script", "请先在设置中配置 API 密钥"),
    prepare: openEditor,
    act: generate,
    expected: err("请先在设置中配置 API 密钥，请切换到「设置」页签填写 API 密钥并保存后再生成"),
  },
  {
    action: "generation failed",
    shell: (f) => f.failing("ai_generate_script", "模型返回内容为空"),
    prepare: openEditor,
    act: generate,
    expected: err("生成失败: 模型返回内容为空"),
  },
  { action: "dry run", prepare: withPreview, act: (s) => s.tasks.dryRun(), expected: kept },
  {
    action: "dry run failed",
    shell: (f) => f.failing("dry_run_script", "监控目录暂无样例文件，先放一个图片再试跑"),
    prepare: withPreview,
    act: (s) => s.tasks.dryRun(),
    expected: err("监控目录暂无样例文件，先放一个图片再试跑"),
  },
  { action: "preview applied", prepare: withPreview, act: (s) => s.tasks.applyPreview(), expected: ok("已应用：生成脚本已保存并通过校验") },
  {
    action: "preview refused",
    shell: (f) => f.failing("save_script", "脚本校验失败: x"),
    prepare: withPreview,
    act: (s) => s.tasks.applyPreview(),
    expected: err("脚本校验失败: x"),
  },
  { action: "preview discarded", prepare: withPreview, act: (s) => s.tasks.discardPreview(), expected: kept },
  { action: "history loaded", act: (s) => s.history.load(), expected: kept },
  { action: "history failed", shell: (f) => f.failing("list_history", "x"), act: (s) => s.history.load(), expected: err("读取历史失败: x") },
  { action: "log loaded", act: (s) => s.logs.load(), expected: kept },
  { action: "log failed", shell: (f) => f.failing("get_logs", "x"), act: (s) => s.logs.load(), expected: err("读取日志失败: x") },
  { action: "settings loaded", act: (s) => s.settings.load(), expected: kept },
  { action: "settings unreadable", shell: (f) => f.failing("get_ai_settings", "x"), act: (s) => s.settings.load(), expected: err("读取 AI 设置失败: x") },
  { action: "settings saved", act: (s) => s.settings.save(), expected: ok("设置已保存") },
  { action: "settings not saved", shell: (f) => f.failing("save_ai_settings_cmd", "x"), act: (s) => s.settings.save(), expected: err("保存设置失败: x") },
  { action: "connection tested", act: (s) => s.settings.testConnection(), expected: ok("连接成功，模型回复：pong") },
  { action: "connection failed", shell: (f) => f.failing("test_ai_connection", "x"), act: (s) => s.settings.testConnection(), expected: err("连接失败: x") },
  {
    action: "migration complete",
    shell: (f) => f.on("migrate_legacy_tasks", () => ({ migrated: ["a", "b"], skipped: [] })),
    act: (s) => s.page.migrateLegacyTasks(),
    expected: ok("已迁移 2 个旧版任务为脚本任务"),
  },
  {
    action: "migration with skipped tasks",
    shell: (f) => f.on("migrate_legacy_tasks", () => ({ migrated: ["a"], skipped: ["b（任务目录已存在）", "c（x）"] })),
    act: (s) => s.page.migrateLegacyTasks(),
    expected: { kind: "warn", text: "迁移完成：成功 1 个，跳过 2 个：\nb（任务目录已存在）\nc（x）" },
  },
  { action: "migration failed", shell: (f) => f.failing("migrate_legacy_tasks", "x"), act: (s) => s.page.migrateLegacyTasks(), expected: err("迁移失败: x") },
];

describe("message rules", () => {
  it.each(cases)("$action", async ({ shell: configure, prepare, act, expected }) => {
    const shell = new FakeShell();
    shell
      .on("list_tasks", () => [task("a")])
      .on("start_engine", () => "running")
      .on("stop_engine", () => null)
      .on("set_paused", () => null)
      .on("create_task", () => "/data/tasks/pics")
      .on("set_task_enabled", () => null)
      .on("remove_task", () => null)
      .on("get_script", () => "function on_file(f) end")
      .on("save_script", () => null)
      .on("get_ai_prompt", () => "# prompt")
      .on("ai_generate_script", () => "function on_file(f) return nil end")
      .on("dry_run_script", () => ["跳过（脚本返回空）"])
      .on("list_history", () => [])
      .on("get_logs", () => [])
      .on("get_ai_settings", () => ({ api_base: "", api_key: "", model: "" }))
      .on("save_ai_settings_cmd", () => null)
      .on("test_ai_connection", () => "pong");
    configure?.(shell);
    shell.install();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    if (navigator.clipboard) vi.spyOn(navigator.clipboard, "writeText").mockResolvedValue();
    const { store } = await mountPage();
    await prepare?.(store);
    store.page.setMessage(before.kind, before.text);
    await act(store);
    await settle();
    expect(store.page.state.message).toEqual(expected === kept ? before : expected);
  });

  it("a failed check sends nothing and keeps the form open with its fields", async () => {
    const shell = new FakeShell().install();
    const { store } = await mountPage();
    store.tasks.openForm();
    Object.assign(store.tasks.state.form, { name: "a", watch: " ", output: "o" });
    await store.tasks.submitForm();
    expect(shell.callsOf("create_task")).toEqual([]);
    expect(store.tasks.state.formShown).toBe(true);
    expect(store.tasks.state.form).toEqual({ name: "a", watch: " ", output: "o" });
  });

  it("the message box keeps line breaks and shows markup as text", async () => {
    const shell = new FakeShell();
    shell.failing("get_status", '<img src=x onerror="alert(1)">\n第二行');
    shell.install();
    const { wrapper } = await mountPage();
    const box = wrapper.find("[data-test=message]");
    expect(box.classes()).toContain("error");
    expect(box.element.textContent).toBe('获取状态失败: <img src=x onerror="alert(1)">\n第二行');
    expect(box.find("img").exists()).toBe(false);
  });

  it("a status with legacy tasks shows the banner, which goes once they are migrated", async () => {
    const shell = new FakeShell();
    let count = 2;
    shell.on("get_status", () => status({ legacy_pending: count > 0, legacy_count: count }));
    shell.on("migrate_legacy_tasks", () => ((count = 0), { migrated: ["a", "b"], skipped: [] }));
    shell.install();
    const { wrapper } = await mountPage();
    const banner = wrapper.find("[data-test=banner]");
    expect(banner.text()).toContain("检测到 2 个旧版任务（ferro_win.toml 旧格式），请迁移为脚本任务");
    await banner.find("button").trigger("click");
    await settle();
    expect(shell.callsOf("migrate_legacy_tasks")).toEqual([{ name: "migrate_legacy_tasks", args: undefined }]);
    expect(shell.callsOf("list_tasks").length).toBe(2);
    expect(wrapper.find("[data-test=banner]").exists()).toBe(false);
  });
});
