"""One module per area of the UI. Each may have:

- `seed(s)`: puts its in-memory data (and its "/config/{group}" groups) into the State `s`;
- `routes(r, s)`: adds its paths with `r(method, pattern, handler)`; a handler takes
  the request context (`method`, `path`, `query`, `body`, `params`) and answers a JSON
  value, or (status, value); it raises `ApiError` for an error answer. Handlers run
  under the state's lock.

A new screen adds its module here and to AREAS (order: seeds run in this order,
then the routes are added in this order).
"""
from . import core, diagnostics, settings, recording, engine, provider, tasks, sessions, onboarding
from . import mcp, notes, metrics, people, integrations, backup

AREAS = [core, diagnostics, settings, recording, engine, provider, tasks, sessions, onboarding,
         mcp, notes, metrics, people, integrations, backup]
