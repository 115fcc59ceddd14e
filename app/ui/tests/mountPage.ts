import { mount, type DOMWrapper, type VueWrapper } from "@vue/test-utils";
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

export function buttonByText(wrapper: VueWrapper | DOMWrapper<Element>, text: string) {
  const found = wrapper.findAll<HTMLButtonElement>("button").find((b) => b.text() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}
