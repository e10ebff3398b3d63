// The page side of the board benchmark: the real board and the real refresh
// path (parse, check, reuse unchanged tasks, render, lay out), against
// rendering only the changed cards into a bare list.
import "./board.css";
import { flushSync, mount, unmount } from "svelte";
import TaskBoard from "../../ui/src/components/tasks/TaskBoard.svelte";
import TaskCard from "../../ui/src/components/tasks/TaskCard.svelte";
import { tasks } from "../../ui/src/lib/stores/tasks.svelte";
import { reuseUnchanged } from "../../ui/src/lib/stores/taskBoard";
import { taskList } from "../../ui/src/lib/api/tasks";
import { checked } from "../../ui/src/lib/api/schema";

declare global {
  interface Window {
    bench: {
      mountBoard(body: string): void;
      refresh(bodies: string[]): { ms: number; parts: number[] };
      bare(changed: string[]): number;
      renderedCards(): number;
      shown(): { cards: number; texts: string[]; styled: boolean };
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
    tasks.tasks = checked(taskList(), JSON.parse(body), "GET /tasks").tasks;
    const target = document.getElementById("board")!;
    mount(TaskBoard, { target });
    flushSync();
    void document.body.offsetHeight;
    observer.observe(target, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  },
  /** Refreshes as the store does them, without the network, each laid out:
   *  ms per refresh over the batch (one pair of clock readings), and its
   *  parts as sums of each step's readings. */
  refresh(bodies) {
    const parts = [0, 0, 0, 0, 0];
    const start = performance.now();
    for (const body of bodies) {
      const t0 = performance.now();
      const held = tasks.tasks;
      const answer = JSON.parse(body);
      const t1 = performance.now();
      const next = checked(taskList(held), answer, "GET /tasks").tasks;
      const t2 = performance.now();
      tasks.tasks = reuseUnchanged(held, next);
      const t3 = performance.now();
      flushSync();
      const t4 = performance.now();
      void document.body.offsetHeight;
      const t5 = performance.now();
      [t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4].forEach(
        (d, i) => (parts[i] += d),
      );
    }
    const ms = performance.now() - start;
    return {
      ms: ms / bodies.length,
      parts: parts.map((p) => p / bodies.length),
    };
  },
  /** The reference: each answer's changed cards drawn into a bare list and
   *  laid out: ms per answer over the batch (one pair of clock readings). The
   *  cards are taken away again after the batch, untimed. */
  bare(changed) {
    const list = document.getElementById("bare")!;
    const mounted = [];
    const t0 = performance.now();
    for (const body of changed) {
      const items = checked(taskList(), JSON.parse(body), "GET /tasks").tasks;
      for (const task of items)
        mounted.push(mount(TaskCard, { target: list, props: { task } }));
      flushSync();
      void document.body.offsetHeight;
    }
    const ms = performance.now() - t0;
    for (const m of mounted) unmount(m);
    // The next measurement starts from a laid-out page.
    void document.body.offsetHeight;
    return ms / changed.length;
  },
  /** What the board shows: its cards, their texts, and whether the app's styles apply. */
  shown() {
    const board = document.getElementById("board")!;
    const cards = board.querySelectorAll("[data-testid=task-card]");
    const grid = board.querySelector("section > div");
    const columns = grid ? getComputedStyle(grid).gridTemplateColumns : "";
    return {
      cards: cards.length,
      texts: [...cards].map((c) => c.querySelector("p")!.textContent ?? ""),
      // Three columns side by side, cards with their padding.
      styled:
        columns.split(" ").length === 3 &&
        cards.length > 0 &&
        getComputedStyle(cards[0]).paddingTop === "12px",
    };
  },
  renderedCards() {
    observer.takeRecords();
    const n = renders;
    renders = 0;
    return n;
  },
};
