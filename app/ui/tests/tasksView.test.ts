import { afterEach, describe, expect, it, vi } from "vitest";
import type { TaskSummary } from "../src/types";
import { FakeShell, settle, task } from "./fakeShell";
import { buttonByText, mountPage } from "./mountPage";

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

/** A shell over an in-memory task list, with stored scripts per task. */
function taskShell(initial: TaskSummary[]) {
  const shell = new FakeShell();
  let tasks = initial.map((t) => ({ ...t }));
  const scripts = new Map(initial.map((t) => [t.name, `-- ${t.name}`]));
  shell
    .on("list_tasks", () => tasks.map((t) => ({ ...t })))
    .on("create_task", (a) => {
      tasks.push(task(String(a!.name), { watch: String(a!.watch), output: String(a!.output) }));
      return `/data/tasks/${a!.name}`;
    })
    .on("remove_task", (a) => {
      tasks = tasks.filter((t) => t.name !== a!.name);
      return null;
    })
    .on("set_task_enabled", (a) => {
      tasks.find((t) => t.name === a!.name)!.enabled = Boolean(a!.enabled);
      return null;
    })
    .on("get_script", (a) => scripts.get(String(a!.name)))
    .on("save_script", (a) => {
      if (String(a!.source).includes("bad")) throw "脚本校验失败: bad";
      scripts.set(String(a!.name), String(a!.source));
      return null;
    });
  shell.install();
  return { shell, scripts };
}

const cards = (w: Awaited<ReturnType<typeof mountPage>>["wrapper"]) => w.findAll("[data-test=task-card]");

describe("tasks view", () => {
  it("lists cards in order, with the folders and the script error line", async () => {
    taskShell([
      task("b", { watch: "D:/in", output: "D:/out" }),
      task("a", { enabled: false, script_status: "语法错误: [string] 第 2 行" }),
    ]);
    const { wrapper } = await mountPage();
    const [b, a] = cards(wrapper);
    expect(b.find("strong").text()).toBe("b");
    expect(b.find("[data-test=folders]").text()).toBe("D:/in → D:/out");
    expect(b.find("[data-test=folders]").attributes("title")).toBe("D:/in → D:/out");
    expect(b.find("[data-test=script-error]").exists()).toBe(false);
    expect(b.classes()).not.toContain("disabled");
    expect(a.classes()).toContain("disabled");
    expect((a.find("input[type=checkbox]").element as HTMLInputElement).checked).toBe(false);
    expect(a.find("[data-test=script-error]").text()).toBe("脚本错误: 语法错误: [string] 第 2 行");
    expect(a.find("[data-test=script-error]").attributes("title")).toBe("语法错误: [string] 第 2 行");
    expect(wrapper.find("[data-test=no-tasks]").exists()).toBe(false);
  });

  it("shows the empty line without tasks", async () => {
    taskShell([]);
    const { wrapper } = await mountPage();
    expect(wrapper.find("[data-test=no-tasks]").text()).toBe("暂无任务，点击「新建任务」创建。");
  });

  it("names, folders and errors with markup are shown as text", async () => {
    const hostile = '<b onclick="x()">粗</b>\n<script>alert(1)</script>';
    taskShell([task(hostile, { watch: "<i>w</i>", output: "o", script_status: "<u>e</u>" })]);
    const { wrapper } = await mountPage();
    const card = cards(wrapper)[0];
    expect(card.find("strong").element.textContent).toBe(hostile);
    expect(card.findAll("b, i, u, script").length).toBe(0);
    expect(card.find("[data-test=folders]").text()).toBe("<i>w</i> → o");
  });

  it("the form submits trimmed, closes and refreshes", async () => {
    const { shell } = taskShell([]);
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "新建任务").trigger("click");
    const form = wrapper.find("[data-test=new-task-form]");
    expect(document.activeElement).toBe(form.find("#new-task-name").element);
    expect(form.find("label[for=new-task-watch]").text()).toBe("输入目录（监控）");
    expect(form.find("#new-task-output").attributes("placeholder")).toBe("D:/pics-webp");
    await form.find("#new-task-name").setValue("  pics ");
    await form.find("#new-task-watch").setValue(" D:/pics");
    await form.find("#new-task-output").setValue("D:/pics-webp ");
    // Enter in any of its inputs submits a form that has a submit button;
    // the test DOM does not do that implicit submission, the window does.
    expect(form.findAll("input").every((i) => i.element.form === form.element)).toBe(true);
    expect(form.find("button[type=submit]").text()).toBe("保存");
    await form.trigger("submit");
    await settle();
    expect(shell.callsOf("create_task").map((c) => c.args)).toEqual([{ name: "pics", watch: "D:/pics", output: "D:/pics-webp" }]);
    expect(wrapper.find("[data-test=new-task-form]").exists()).toBe(false);
    expect(cards(wrapper).map((c) => c.find("strong").text())).toEqual(["pics"]);
    expect(shell.callsOf("get_status").length).toBe(2);
  });

  it("a refused creation keeps the form open with its fields and refreshes nothing", async () => {
    const { shell } = taskShell([]);
    shell.failing("create_task", "任务名不合法");
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "新建任务").trigger("click");
    await wrapper.find("#new-task-name").setValue("a/b");
    await wrapper.find("#new-task-watch").setValue("w");
    await wrapper.find("#new-task-output").setValue("o");
    await buttonByText(wrapper, "保存").trigger("click");
    await settle();
    expect(wrapper.find("[data-test=message]").text()).toBe("创建失败: 任务名不合法");
    expect((wrapper.find("#new-task-name").element as HTMLInputElement).value).toBe("a/b");
    expect(shell.callsOf("list_tasks").length).toBe(1);
    // Opening the form again starts from empty fields.
    await buttonByText(wrapper, "取消").trigger("click");
    await buttonByText(wrapper, "新建任务").trigger("click");
    expect((wrapper.find("#new-task-name").element as HTMLInputElement).value).toBe("");
  });

  it("a failed enable toggle leaves the box as stored", async () => {
    const { shell } = taskShell([task("a")]);
    shell.failing("set_task_enabled", "写入 task.toml 失败");
    const { wrapper } = await mountPage();
    const box = cards(wrapper)[0].find("input[type=checkbox]");
    await box.setValue(false);
    await settle();
    expect(shell.callsOf("set_task_enabled").map((c) => c.args)).toEqual([{ name: "a", enabled: false }]);
    expect((box.element as HTMLInputElement).checked).toBe(true);
    expect(wrapper.find("[data-test=message]").text()).toBe("切换失败: 写入 task.toml 失败");
  });

  it("a successful toggle shows the stored state", async () => {
    taskShell([task("a", { enabled: false })]);
    const { wrapper } = await mountPage();
    await cards(wrapper)[0].find("input[type=checkbox]").setValue(true);
    await settle();
    expect((cards(wrapper)[0].find("input[type=checkbox]").element as HTMLInputElement).checked).toBe(true);
    expect(cards(wrapper)[0].classes()).not.toContain("disabled");
  });

  it.each([
    [false, ["a"]],
    [true, []],
  ])("delete answered %s", async (answer, left) => {
    const { shell } = taskShell([task("a")]);
    const ask = vi.spyOn(window, "confirm").mockReturnValue(answer);
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "删除").trigger("click");
    await settle();
    expect(ask).toHaveBeenCalledWith("确定删除任务「a」？整个任务目录（含脚本）将被删除。");
    expect(shell.callsOf("remove_task").length).toBe(answer ? 1 : 0);
    expect(cards(wrapper).map((c) => c.find("strong").text())).toEqual(left);
  });

  it("deleting the task being edited closes its editor", async () => {
    taskShell([task("a"), task("b")]);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const { store, wrapper } = await mountPage();
    await buttonByText(cards(wrapper)[0], "编辑脚本").trigger("click");
    await settle();
    expect(wrapper.find("[data-test=script-editor]").exists()).toBe(true);
    await buttonByText(cards(wrapper)[0], "删除").trigger("click");
    await settle();
    expect(store.tasks.state.editingTask).toBeNull();
    expect(wrapper.find("[data-test=script-editor]").exists()).toBe(false);
  });

  it("one editor at a time: opening another drops unsaved edits", async () => {
    taskShell([task("a"), task("b")]);
    const { wrapper } = await mountPage();
    await buttonByText(cards(wrapper)[0], "编辑脚本").trigger("click");
    await settle();
    const text = () => wrapper.find("[data-test=editor-text]");
    expect((text().element as HTMLTextAreaElement).value).toBe("-- a");
    expect(text().attributes("rows")).toBe("20");
    expect(text().attributes("spellcheck")).toBe("false");
    await text().setValue("-- unsaved");
    await buttonByText(cards(wrapper)[1], "编辑脚本").trigger("click");
    await settle();
    expect(wrapper.findAll("[data-test=script-editor]").length).toBe(1);
    expect(cards(wrapper)[1].find("[data-test=script-editor]").exists()).toBe(true);
    expect((text().element as HTMLTextAreaElement).value).toBe("-- b");
  });

  it("an invalid script is refused and the stored one stays; a valid one is saved", async () => {
    const { shell, scripts } = taskShell([task("a")]);
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "编辑脚本").trigger("click");
    await settle();
    await wrapper.find("[data-test=editor-text]").setValue("bad script");
    await buttonByText(wrapper, "校验").trigger("click");
    await settle();
    expect(wrapper.find("[data-test=message]").text()).toBe("脚本校验失败: bad");
    expect(scripts.get("a")).toBe("-- a");
    const listed = shell.callsOf("list_tasks").length;
    await wrapper.find("[data-test=editor-text]").setValue("function on_file(f) end");
    await buttonByText(wrapper, "校验").trigger("click");
    await settle();
    expect(scripts.get("a")).toBe("function on_file(f) end");
    expect(wrapper.find("[data-test=message]").text()).toBe("任务「a」脚本已保存并通过校验");
    expect(shell.callsOf("list_tasks").length).toBe(listed + 1);
  });

  it("copies the AI prompt of the task being edited", async () => {
    const { shell } = taskShell([task("a")]);
    shell.on("get_ai_prompt", () => "# 提示词");
    const write = vi.spyOn(navigator.clipboard, "writeText").mockResolvedValue();
    const { wrapper } = await mountPage();
    await buttonByText(wrapper, "编辑脚本").trigger("click");
    await settle();
    await buttonByText(wrapper, "复制 AI 提示词").trigger("click");
    await settle();
    expect(shell.callsOf("get_ai_prompt").map((c) => c.args)).toEqual([{ name: "a" }]);
    expect(write).toHaveBeenCalledWith("# 提示词");
  });
});

describe("AI panel and preview", () => {
  async function openPanel(configure: (s: FakeShell) => void = () => {}) {
    const env = taskShell([task("a")]);
    configure(env.shell);
    const mounted = await mountPage();
    await buttonByText(mounted.wrapper, "编辑脚本").trigger("click");
    await settle();
    await buttonByText(mounted.wrapper, "AI 生成").trigger("click");
    return { ...env, ...mounted };
  }

  it("generate is disabled while the request is blank, and sends it untrimmed", async () => {
    const { shell, wrapper } = await openPanel((s) => s.on("ai_generate_script", () => "function on_file(f) return nil end"));
    const generate = () => wrapper.find<HTMLButtonElement>("[data-test=generate]");
    expect(generate().element.disabled).toBe(true);
    await wrapper.find("#ai-request").setValue(" \n ");
    expect(generate().element.disabled).toBe(true);
    await wrapper.find("#ai-request").setValue(" 只处理横图\n转 webp ");
    expect(generate().element.disabled).toBe(false);
    await generate().trigger("click");
    await settle();
    expect(shell.callsOf("ai_generate_script").map((c) => c.args)).toEqual([{ name: "a", request: " 只处理横图\n转 webp " }]);
    expect((wrapper.find("#generated-preview").element as HTMLTextAreaElement).value).toBe("function on_file(f) return nil end");
  });

  it("while generating the button reads 生成中… and is disabled, and comes back after a failure", async () => {
    let fail = (_t: string) => {};
    const { wrapper } = await openPanel((s) =>
      s.on("ai_generate_script", () => new Promise((_, reject) => (fail = reject))),
    );
    await wrapper.find("#ai-request").setValue("x");
    await wrapper.find<HTMLButtonElement>("[data-test=generate]").trigger("click");
    await settle();
    expect(wrapper.find<HTMLButtonElement>("[data-test=generate]").text()).toBe("生成中…");
    expect(wrapper.find<HTMLButtonElement>("[data-test=generate]").element.disabled).toBe(true);
    fail("请求失败: x（根因: x）");
    await settle();
    expect(wrapper.find<HTMLButtonElement>("[data-test=generate]").text()).toBe("生成");
    expect(wrapper.find<HTMLButtonElement>("[data-test=generate]").element.disabled).toBe(false);
    expect(wrapper.find("[data-test=message]").text()).toBe("生成失败: 请求失败: x（根因: x）");
  });

  it("a reply that fails validation goes into the preview and can be fixed and applied", async () => {
    const { shell, scripts, store, wrapper } = await openPanel((s) =>
      s.failing("ai_generate_script", "生成内容未通过校验: 缺少 on_file\n---生成内容---\nlocal bad = 1"),
    );
    await wrapper.find("#ai-request").setValue("x");
    await wrapper.find<HTMLButtonElement>("[data-test=generate]").trigger("click");
    await settle();
    const preview = () => wrapper.find("#generated-preview");
    expect((preview().element as HTMLTextAreaElement).value).toBe("local bad = 1");
    expect(wrapper.find("[data-test=message]").text()).toBe(
      "生成内容未通过校验：\n缺少 on_file\n生成内容已放入预览框，可修改后「应用」，或复制去追问",
    );
    // Applying it as it is fails validation again and keeps everything.
    await buttonByText(wrapper, "应用").trigger("click");
    await settle();
    expect(scripts.get("a")).toBe("-- a");
    expect((preview().element as HTMLTextAreaElement).value).toBe("local bad = 1");
    await preview().setValue("function on_file(f) end");
    await buttonByText(wrapper, "应用").trigger("click");
    await settle();
    expect(shell.callsOf("save_script").map((c) => c.args)).toContainEqual({ name: "a", source: "function on_file(f) end" });
    expect(scripts.get("a")).toBe("function on_file(f) end");
    expect(store.tasks.state.editorText).toBe("function on_file(f) end");
    expect(wrapper.find("[data-test=ai-panel]").exists()).toBe(false);
  });

  it("a missing key points to the settings and leaves the preview as it was", async () => {
    const { store, wrapper } = await openPanel((s) => s.failing("ai_generate_script", "请先在设置中配置 API 密钥"));
    store.tasks.state.preview = "earlier";
    await wrapper.find("#ai-request").setValue("x");
    await wrapper.find<HTMLButtonElement>("[data-test=generate]").trigger("click");
    await settle();
    expect(store.tasks.state.preview).toBe("earlier");
    expect(wrapper.find("[data-test=message]").text()).toContain("请切换到「设置」页签");
  });

  it("a dry run lists every line, identical ones too, and a failed one keeps them", async () => {
    const answers: (string[] | string)[] = [
      ["save: 写入输出目录", "save: 写入输出目录"],
      "试跑失败: boom",
    ];
    const { shell, store, wrapper } = await openPanel((s) =>
      s.on("dry_run_script", () => {
        const next = answers.shift()!;
        if (typeof next === "string") throw next;
        return next;
      }),
    );
    store.tasks.state.preview = "function on_file(f) return {{op='save'},{op='save'}} end";
    await settle();
    expect(wrapper.find("[data-test=dry-run-lines]").exists()).toBe(false);
    await wrapper.find("[data-test=dry-run]").trigger("click");
    await settle();
    expect(shell.callsOf("dry_run_script").map((c) => c.args)).toEqual([
      { name: "a", source: "function on_file(f) return {{op='save'},{op='save'}} end" },
    ]);
    const items = () => wrapper.findAll("[data-test=dry-run-lines] li").map((li) => li.text());
    expect(items()).toEqual(["save: 写入输出目录", "save: 写入输出目录"]);
    await wrapper.find("[data-test=dry-run]").trigger("click");
    await settle();
    expect(wrapper.find("[data-test=message]").text()).toBe("试跑失败: boom");
    expect(items()).toEqual(["save: 写入输出目录", "save: 写入输出目录"]);
  });

  it("closing the panel keeps its content; discarding clears it", async () => {
    const { store, wrapper } = await openPanel();
    await wrapper.find("#ai-request").setValue("keep me");
    store.tasks.state.preview = "p";
    await buttonByText(wrapper, "AI 生成").trigger("click");
    expect(wrapper.find("[data-test=ai-panel]").exists()).toBe(false);
    await buttonByText(wrapper, "AI 生成").trigger("click");
    expect((wrapper.find("#ai-request").element as HTMLTextAreaElement).value).toBe("keep me");
    await buttonByText(wrapper, "放弃").trigger("click");
    expect(store.tasks.state).toMatchObject({ aiPanelOpen: false, requestText: "", preview: null, dryRunLines: [] });
  });

  it("an answer for an editor that has since moved on is dropped", async () => {
    let answer = (_s: string) => {};
    const { store, wrapper } = await openPanel((s) => {
      s.on("list_tasks", () => [task("a"), task("b")]);
      s.on("ai_generate_script", () => new Promise((resolve) => (answer = resolve)));
    });
    await wrapper.find("#ai-request").setValue("x");
    await wrapper.find<HTMLButtonElement>("[data-test=generate]").trigger("click");
    await settle();
    await store.tasks.openEditor("b");
    answer("function on_file(f) end -- for a");
    await settle();
    expect(store.tasks.state.editingTask).toBe("b");
    expect(store.tasks.state.preview).toBeNull();
    expect(store.tasks.state.generating).toBe(false);
  });
});
