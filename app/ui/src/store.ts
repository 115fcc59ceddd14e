// Everything the components share, built once per mounted page and handed
// down by injection (so every test mounts a fresh one).
import { inject, provide, type InjectionKey } from "vue";
import { createPage, type ViewId } from "./page";
import { createHistoryView, createLogView, createSettingsView } from "./recordViews";
import { createTasksView } from "./tasksView";

export function createStore() {
  const page = createPage();
  const tasks = createTasksView(page);
  const history = createHistoryView(page);
  const logs = createLogView(page);
  const settings = createSettingsView(page);

  /** A tab click: every tab but the tasks one loads its view afresh. */
  function showView(view: ViewId) {
    page.state.view = view;
    if (view === "history") void history.load();
    else if (view === "logs") void logs.load();
    else if (view === "settings") void settings.load();
  }

  return { page, tasks, history, logs, settings, showView };
}

export type Store = ReturnType<typeof createStore>;

const storeKey: InjectionKey<Store> = Symbol("store");

export function provideStore(store: Store) {
  provide(storeKey, store);
}

export function useStore(): Store {
  const store = inject(storeKey);
  if (!store) throw new Error("useStore outside the page");
  return store;
}

export { storeKey };
