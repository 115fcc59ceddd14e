// State of the history, log and settings views; each loads when its tab is
// entered and keeps what it shows while the user is elsewhere.
import { reactive } from "vue";
import { historyLimit, historyTask } from "./format";
import type { Page } from "./page";
import * as shell from "./shell";
import type { AiSettings, HistoryRow } from "./types";

export const logTailLines = 200;

export function createHistoryView(page: Page) {
  const state = reactive({
    rows: [] as HistoryRow[],
    limit: 50 as number | string,
    taskFilter: "",
  });

  async function load() {
    try {
      state.rows = await shell.invoke("list_history", {
        limit: historyLimit(state.limit),
        task: historyTask(state.taskFilter),
      });
    } catch (e) {
      page.setMessage("error", `读取历史失败: ${shell.errorText(e)}`);
    }
  }

  return { state, load };
}

export function createLogView(page: Page) {
  const state = reactive({ lines: [] as string[] });

  async function load() {
    try {
      state.lines = await shell.invoke("get_logs", { lines: logTailLines });
    } catch (e) {
      page.setMessage("error", `读取日志失败: ${shell.errorText(e)}`);
    }
  }

  return { state, load };
}

export function createSettingsView(page: Page) {
  const state = reactive({
    settings: { api_base: "", api_key: "", model: "" } as AiSettings,
    testing: false,
  });

  async function load() {
    try {
      const s = await shell.invoke("get_ai_settings");
      state.settings = { api_base: s.api_base, api_key: s.api_key, model: s.model };
    } catch (e) {
      page.setMessage("error", `读取 AI 设置失败: ${shell.errorText(e)}`);
    }
  }

  async function save() {
    try {
      await shell.invoke("save_ai_settings_cmd", { s: { ...state.settings } });
      page.setMessage("ok", "设置已保存");
    } catch (e) {
      page.setMessage("error", `保存设置失败: ${shell.errorText(e)}`);
    }
  }

  async function testConnection() {
    state.testing = true;
    try {
      const reply = await shell.invoke("test_ai_connection");
      page.setMessage("ok", `连接成功，模型回复：${reply}`);
    } catch (e) {
      page.setMessage("error", `连接失败: ${shell.errorText(e)}`);
    } finally {
      state.testing = false;
    }
  }

  return { state, load, save, testConnection };
}

export type HistoryView = ReturnType<typeof createHistoryView>;
export type LogView = ReturnType<typeof createLogView>;
export type SettingsView = ReturnType<typeof createSettingsView>;
