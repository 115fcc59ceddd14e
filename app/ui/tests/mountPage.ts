import { mount } from "@vue/test-utils";
import App from "../src/App.vue";
import { createStore } from "../src/store";
import { settle } from "./fakeShell";

/** The whole page over the installed fake shell, after its start-up calls. */
export async function mountPage() {
  const store = createStore();
  const wrapper = mount(App, { props: { store }, attachTo: document.body });
  await settle();
  return { store, wrapper };
}

export function buttonByText(wrapper: ReturnType<typeof mount>, text: string) {
  const found = wrapper.findAll("button").find((b) => b.text() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}
