// Managed state of the backend supervisor. The supervisor fills it in: the
// child, its connection record, the launch context and the restart lock.
#pragma once

namespace velmar::backend {

struct BackendState {};

}  // namespace velmar::backend
