// The opener's operations and its page script. The permission check in front
// of `open_url` has already matched the address against the opener's scopes.
#include <fmt/format.h>

#include "platform/plugins/opener.h"
#include "platform/plugins/plugins.h"

namespace velmar::platform::plugins {
namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// Link clicks the page left alone, that would take the window away from the
// app (a new window, or Ctrl/Shift held), go to the desktop instead. It runs
// in the bubbling phase on the window, so the page's own handlers come first.
constexpr std::string_view kPageScript = R"JS((function () {
  if (window.__VELMAR_OPENER__) return;
  Object.defineProperty(window, '__VELMAR_OPENER__', { value: true });
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) { link = node; break; }
    }
    if (!link || !link.getAttribute('href')) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (err) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    if (window.__VELMAR__) {
      window.__VELMAR__.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
        console.error('could not open ' + url.href + ': ' + err);
      });
    }
  });
})();)JS";

class OpenerPlugin final : public Plugin {
 public:
  std::string page_script() const override { return std::string(kPageScript); }

  void setup(PluginSetup& setup) override {
    setup.operation("opener", "open_url",
                    [](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
                      answer(responder, open(args));
                    });
  }

 private:
  static std::expected<nlohmann::json, std::string> open(const nlohmann::json& args) {
    auto url = text_arg(args, "url", kOpenUrl);
    if (!url) return std::unexpected(url.error());
    // Naming the program would let the page start any installed program on
    // an address; addresses open with the desktop's own choice only.
    const auto with = args.find("with");
    if (with != args.end() && !with->is_null()) {
      return std::unexpected(fmt::format(
          "Cannot open url {} with {}: addresses open only with the desktop's default handler",
          *url, with->is_string() ? with->get<std::string>() : with->dump()));
    }
    if (auto opened = opener::open_url(*url); !opened) return std::unexpected(opened.error());
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Plugin> opener() {
  return std::make_shared<OpenerPlugin>();
}

}  // namespace velmar::platform::plugins
