// The calls of ui/src/lib/api that change the backend, read from the source:
// every call of `request`, `getChecked` or `runJob` with a changing method
// (runJob always POSTs), with the exported function it sits in and its path
// as a pattern (each `${…}` of a template matches one path segment's worth).
// The race harness matches them against what the stand-in received across
// its flows: a change that no flow drives is a control no flow tries.
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { ROOT } from "../harness.mjs";

const require = createRequire(join(ROOT, "ui", "package.json"));
const ts = require("typescript");

const API = join(ROOT, "ui", "src", "lib", "api");
const CHANGING = new Set(["POST", "PUT", "PATCH", "DELETE"]);
/** The literals of a type written as a union of string literals (or an alias of one). */
function literals(type, aliases) {
  if (!type) return null;
  if (ts.isTypeReferenceNode(type) && aliases.has(type.typeName.getText()))
    return literals(aliases.get(type.typeName.getText()), aliases);
  const parts = ts.isUnionTypeNode(type) ? type.types : [type];
  const out = [];
  for (const t of parts) {
    if (!ts.isLiteralTypeNode(t) || !ts.isStringLiteral(t.literal)) return null;
    out.push(t.literal.text);
  }
  return out;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** The path patterns an expression may give, or null when it cannot be told. */
function paths(node, scope) {
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node))
    return [escape(node.text)];
  if (ts.isTaggedTemplateExpression(node)) return paths(node.template, scope);
  if (ts.isTemplateExpression(node)) {
    // A parameter typed as a few literals gives one path per literal (each a
    // call of its own to drive), anything else one open segment.
    let out = [escape(node.head.text)];
    for (const span of node.templateSpans) {
      const e = span.expression;
      const one = (ts.isIdentifier(e) && scope.get(`type:${e.text}`)) || [null];
      const tail = escape(span.literal.text);
      out = out.flatMap((head) =>
        one.map(
          (lit) => `${head}${lit === null ? "[^/]+" : escape(lit)}${tail}`,
        ),
      );
    }
    return out;
  }
  if (ts.isConditionalExpression(node)) {
    const a = paths(node.whenTrue, scope);
    const b = paths(node.whenFalse, scope);
    return a && b ? [...a, ...b] : null;
  }
  if (ts.isParenthesizedExpression(node)) return paths(node.expression, scope);
  // withQuery('/path', {...}): the path without its query.
  if (ts.isCallExpression(node) && node.arguments.length)
    return paths(node.arguments[0], scope);
  if (ts.isIdentifier(node) && scope.has(node.text))
    return paths(scope.get(node.text), scope);
  return null;
}

function methodOf(options) {
  if (!options || !ts.isObjectLiteralExpression(options)) return "GET";
  for (const p of options.properties) {
    if (
      ts.isPropertyAssignment(p) &&
      p.name.getText() === "method" &&
      ts.isStringLiteralLike(p.initializer)
    )
      return p.initializer.text;
  }
  return "GET";
}

/** `{ file, name, method, path, pattern }` for each changing call. */
export function changingCalls(dir = API) {
  const out = [];
  for (const file of readdirSync(dir).sort()) {
    if (!file.endsWith(".ts") || file.endsWith(".test.ts")) continue;
    const text = readFileSync(join(dir, file), "utf8");
    const src = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
    const aliases = new Map();
    for (const st of src.statements)
      if (ts.isTypeAliasDeclaration(st)) aliases.set(st.name.text, st.type);
    const visit = (node, name, scope) => {
      if (ts.isFunctionLike(node)) {
        for (const param of node.parameters ?? []) {
          const lits = literals(param.type, aliases);
          if (lits)
            scope = new Map(scope).set(`type:${param.name.getText()}`, lits);
        }
      }
      if (ts.isVariableDeclaration(node) && node.initializer) {
        scope = new Map(scope).set(node.name.getText(), node.initializer);
        if (!name && ts.isVariableStatement(node.parent.parent)) {
          const exported = node.parent.parent.modifiers?.some(
            (m) => m.kind === ts.SyntaxKind.ExportKeyword,
          );
          if (exported) name = node.name.getText();
        }
      }
      if (ts.isFunctionDeclaration(node) && node.name && node.body)
        name = node.name.text;
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) {
        const callee = node.expression.text;
        const args = [...node.arguments];
        let call = null;
        if (callee === "request") call = [args[0], methodOf(args[1])];
        if (callee === "getChecked") call = [args[1], methodOf(args[2])];
        if (callee === "runJob") {
          // runJob(act, path, …) or runJob(path, …)
          const at =
            args[0] && ts.isIdentifier(args[0]) && args[0].text === "act"
              ? 1
              : 0;
          call = [args[at], "POST"];
        }
        // The request primitives themselves pass a path they were given.
        const primitive = ["request", "getChecked", "runJob"].includes(name);
        if (call && call[0] && CHANGING.has(call[1]) && !primitive) {
          const found = paths(call[0], scope);
          for (const p of found ?? [null]) {
            out.push({
              file,
              name: name ?? "(module)",
              method: call[1],
              path: call[0].getText(),
              pattern: p,
            });
          }
        }
      }
      // Declarations before use: a body's consts are seen in order.
      let inner = scope;
      ts.forEachChild(node, (child) => {
        visit(child, name, inner);
        if (ts.isVariableStatement(child))
          for (const d of child.declarationList.declarations)
            if (d.initializer)
              inner = new Map(inner).set(d.name.getText(), d.initializer);
      });
    };
    visit(src, null, new Map());
  }
  return out;
}

/**
 * The exported functions of lib/api whose first parameter is the action
 * helper's permit (`act: Act`): the type checker lets only the helper call
 * them, and each must be a changing call found above.
 */
export function permitted(dir = API) {
  const out = new Set();
  for (const file of readdirSync(dir).sort()) {
    if (!file.endsWith(".ts") || file.endsWith(".test.ts")) continue;
    const text = readFileSync(join(dir, file), "utf8");
    const src = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
    const takesAct = (fn) => fn?.parameters?.[0]?.type?.getText() === "Act";
    for (const st of src.statements) {
      const exported = st.modifiers?.some(
        (m) => m.kind === ts.SyntaxKind.ExportKeyword,
      );
      if (!exported) continue;
      if (ts.isFunctionDeclaration(st) && st.name && takesAct(st))
        out.add(st.name.text);
      if (ts.isVariableStatement(st))
        for (const d of st.declarationList.declarations)
          if (
            d.initializer &&
            ts.isFunctionLike(d.initializer) &&
            takesAct(d.initializer)
          )
            out.add(d.name.getText());
    }
  }
  for (const p of ["request", "getChecked", "runJob"]) out.delete(p);
  return out;
}

/**
 * The calls that none of `requests` ({method, path}) drives. A request counts
 * for the most specific call it matches (fewest open segments), so DELETE
 * /sessions/trash drives emptying the trash, not trashing a session.
 */
export function undriven(calls, requests) {
  const open = (c) => (c.pattern?.match(/\[\^\/\]\+/g) ?? []).length;
  const driven = new Set();
  for (const r of requests) {
    const hits = calls.filter(
      (c) =>
        c.pattern &&
        c.method === r.method &&
        new RegExp(`^${c.pattern}$`).test(r.path),
    );
    const least = Math.min(...hits.map(open));
    hits.filter((c) => open(c) === least).forEach((c) => driven.add(c));
  }
  return calls.filter((c) => !driven.has(c));
}
