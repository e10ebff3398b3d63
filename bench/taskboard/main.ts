// The page side of the board benchmark: the real board and the real refresh
// path (parse, check, reuse unchanged tasks, render), against rendering only
// the changed cards into a bare list.
import { flushSync, mount, unmount } from "svelte";
import TaskBoard from "../../ui/src/components/tasks/TaskBoard.svelte";
import TaskCard from "../../ui/src/components/tasks/TaskCard.svelte";
import { tasks } from "../../ui/src/lib/stores/tasks.svelte";
import { reuseUnchanged } from "../../ui/src/lib/stores/taskBoard";
import { Task } from "../../ui/src/lib/api/tasks";
import { checked, v, validItems } from "../../ui/src/lib/api/schema";

const TaskList = v.looseObject({ tasks: validItems(Task) });

declare global {
  interface Window {
    bench: {
      mountBoard(body: string): void;
      refresh(body: string): number;
      bare(changed: string): number;
      renderedCards(): number;
    };
  }
}

let renders = 0;
// Counts cards drawn: each TaskCard that renders (or re-renders its text) runs
// its template; the observer sees the nodes it adds.
const observer = new MutationObserver((records) => {
  for (const r of records)
    renders += r.addedNodes.length + (r.type === "characterData" ? 1 : 0);
});

window.bench = {
  mountBoard(body) {
    tasks.tasks = checked(TaskList, JSON.parse(body), "GET /tasks").tasks;
    const target = document.getElementById("board")!;
    mount(TaskBoard, { target });
    flushSync();
    observer.observe(target, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  },
  /** One refresh as the store does it, without the network: ms. */
  refresh(body) {
    const t0 = performance.now();
    const next = checked(TaskList, JSON.parse(body), "GET /tasks").tasks;
    const t1 = performance.now();
    tasks.tasks = reuseUnchanged(tasks.tasks, next);
    const t2 = performance.now();
    flushSync();
    const t3 = performance.now();
    (window as unknown as { parts: number[][] }).parts ??= [];
    (window as unknown as { parts: number[][] }).parts.push([
      t1 - t0,
      t2 - t1,
      t3 - t2,
    ]);
    return t3 - t0;
  },
  /** The reference: only the changed cards, drawn into a bare list: ms. */
  bare(changed) {
    const list = document.getElementById("bare")!;
    const t0 = performance.now();
    const items = checked(TaskList, JSON.parse(changed), "GET /tasks").tasks;
    const mounted = items.map((task) =>
      mount(TaskCard, { target: list, props: { task } }),
    );
    flushSync();
    const ms = performance.now() - t0;
    for (const m of mounted) unmount(m);
    return ms;
  },
  renderedCards() {
    observer.takeRecords();
    const n = renders;
    renders = 0;
    return n;
  },
};
