// The tasks view's own state: the new-task form, the one open script editor
// and its AI panel with the generated preview and the dry run.
import { reactive } from "vue";
import { checkNewTask, generationFailure } from "./format";
import type { Page } from "./page";
import * as shell from "./shell";
import type { TaskSummary } from "./types";

export function createTasksView(page: Page) {
  const state = reactive({
    formShown: false,
    form: { name: "", watch: "", output: "" },
    editingTask: null as string | null,
    editorText: "",
    aiPanelOpen: false,
    requestText: "",
    generating: false,
    preview: null as string | null,
    dryRunning: false,
    dryRunLines: [] as string[],
  });
  const fail = (text: string) => page.setMessage("error", text);

  // An answer to a generation or a dry run belongs to the editor session it
  // was asked for; once that editor has moved on, putting it into the new
  // session's preview could apply one task's script to another.
  let session = 0;

  function resetAiPanel() {
    session++;
    state.aiPanelOpen = false;
    state.requestText = "";
    state.preview = null;
    state.dryRunLines = [];
  }

  function openForm() {
    state.form = { name: "", watch: "", output: "" };
    state.formShown = true;
    page.clearMessage();
  }

  function closeForm() {
    state.formShown = false;
  }

  async function submitForm() {
    const checked = checkNewTask(state.form);
    if ("error" in checked) return fail(checked.error);
    const { task } = checked;
    try {
      await shell.invoke("create_task", task);
    } catch (e) {
      return fail(`创建失败: ${shell.errorText(e)}`);
    }
    state.formShown = false;
    page.setMessage("ok", `已创建任务「${task.name}」，默认脚本已生成，点「编辑脚本」修改处理逻辑`);
    await page.refreshTasksAndStatus();
  }

  async function toggleEnabled(task: TaskSummary) {
    try {
      await shell.invoke("set_task_enabled", { name: task.name, enabled: !task.enabled });
      page.clearMessage();
    } catch (e) {
      fail(`切换失败: ${shell.errorText(e)}`);
    }
    await page.refreshTasksAndStatus();
  }

  async function removeTask(name: string) {
    if (!shell.confirm(`确定删除任务「${name}」？整个任务目录（含脚本）将被删除。`)) return;
    try {
      await shell.invoke("remove_task", { name });
      if (state.editingTask === name) closeEditor();
      page.clearMessage();
    } catch (e) {
      fail(`删除失败: ${shell.errorText(e)}`);
    }
    await page.refreshTasksAndStatus();
  }

  async function openEditor(name: string) {
    let text: string;
    try {
      text = await shell.invoke("get_script", { name });
    } catch (e) {
      return fail(`读取脚本失败: ${shell.errorText(e)}`);
    }
    state.editorText = text;
    state.editingTask = name;
    resetAiPanel();
    page.clearMessage();
  }

  function closeEditor() {
    state.editingTask = null;
    state.editorText = "";
    resetAiPanel();
  }

  async function saveEditorScript() {
    const name = state.editingTask;
    if (name === null) return;
    try {
      await shell.invoke("save_script", { name, source: state.editorText });
    } catch (e) {
      return fail(shell.errorText(e));
    }
    page.setMessage("ok", `任务「${name}」脚本已保存并通过校验`);
    await page.refreshTasks();
  }

  async function copyAiPrompt() {
    const name = state.editingTask;
    if (name === null) return;
    try {
      await shell.writeClipboard(await shell.invoke("get_ai_prompt", { name }));
      page.setMessage("ok", "AI 提示词已复制到剪贴板，可交给 AI 工具阅读后改写脚本");
    } catch (e) {
      fail(`复制失败: ${shell.errorText(e)}`);
    }
  }

  function toggleAiPanel() {
    state.aiPanelOpen = !state.aiPanelOpen;
  }

  async function generate() {
    const name = state.editingTask;
    if (name === null || state.requestText.trim() === "") return;
    const asked = session;
    state.generating = true;
    try {
      const script = await shell.invoke("ai_generate_script", { name, request: state.requestText });
      if (asked !== session) return;
      state.dryRunLines = [];
      state.preview = script;
    } catch (e) {
      if (asked !== session) return;
      const failure = generationFailure(shell.errorText(e));
      if (failure.preview !== undefined) {
        state.dryRunLines = [];
        state.preview = failure.preview;
      }
      fail(failure.message);
    } finally {
      state.generating = false;
    }
  }

  async function dryRun() {
    const name = state.editingTask;
    if (name === null || state.preview === null) return;
    const asked = session;
    state.dryRunning = true;
    try {
      const lines = await shell.invoke("dry_run_script", { name, source: state.preview });
      if (asked === session) state.dryRunLines = lines;
    } catch (e) {
      if (asked === session) fail(shell.errorText(e));
    } finally {
      state.dryRunning = false;
    }
  }

  async function applyPreview() {
    const name = state.editingTask;
    const source = state.preview;
    if (name === null || source === null) return;
    const asked = session;
    try {
      await shell.invoke("save_script", { name, source });
    } catch (e) {
      return fail(shell.errorText(e));
    }
    if (asked === session) {
      state.editorText = source;
      resetAiPanel();
    }
    page.setMessage("ok", "已应用：生成脚本已保存并通过校验");
    await page.refreshTasks();
  }

  return {
    state,
    openForm,
    closeForm,
    submitForm,
    toggleEnabled,
    removeTask,
    openEditor,
    closeEditor,
    saveEditorScript,
    copyAiPrompt,
    toggleAiPanel,
    generate,
    dryRun,
    applyPreview,
    discardPreview: resetAiPanel,
  };
}

export type TasksView = ReturnType<typeof createTasksView>;
