// System-wide shortcuts on X11: a passive key grab on the root window for each
// registered combination, and a filter that turns the grabbed key's press and
// release into events on the channel the page named.
#include "platform/plugins/global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include "common/text.h"
#include "platform/plugins/plugins.h"

namespace velmar::platform::global_shortcut {
namespace {

// Strips only spaces and tabs; a blank or empty part becomes empty.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// A key this shell can grab: the name it is reported under and its X keysym.
struct NamedKey {
  std::string_view name;  // canonical
  std::uint32_t keysym;
};

// Named keys besides letters, digits and function keys; aliases first map to these.
constexpr std::array<NamedKey, 30> kNamedKeys = {{
    {"Space", XK_space},    {"-", XK_minus},
    {"=", XK_equal},        {",", XK_comma},
    {".", XK_period},       {"/", XK_slash},
    {"`", XK_grave},        {"[", XK_bracketleft},
    {"]", XK_bracketright}, {";", XK_semicolon},
    {"'", XK_apostrophe},   {"\\", XK_backslash},
    {"Up", XK_Up},          {"Down", XK_Down},
    {"Left", XK_Left},      {"Right", XK_Right},
    {"Home", XK_Home},      {"End", XK_End},
    {"PageUp", XK_Page_Up}, {"PageDown", XK_Page_Down},
    {"Enter", XK_Return},   {"Tab", XK_Tab},
    {"Escape", XK_Escape},  {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},  {"Insert", XK_Insert},
    {"Plus", XK_plus},      {"PrintScreen", XK_Print},
    {"Pause", XK_Pause},    {"ScrollLock", XK_Scroll_Lock},
}};

// Each alias is compared with the part lowercased; each target is a name in kNamedKeys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases = {{
    {"return", "Enter"},
    {"esc", "Escape"},
    {"del", "Delete"},
    {"ins", "Insert"},
    {"minus", "-"},
    {"equal", "="},
    {"comma", ","},
    {"period", "."},
}};

// The key of one part, or nothing when the part names no key.
std::optional<std::pair<std::string, std::uint32_t>> key_of(std::string_view part) {
  // A single letter is reported upper-case but grabbed through the lowercase keysym: "q" and "Q"
  // both give "Q" and XK_a + 16.
  if (part.size() == 1 && std::isalpha(static_cast<unsigned char>(part[0]))) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    return std::pair{std::string(1, upper), static_cast<std::uint32_t>(XK_a + (upper - 'A'))};
  }
  if (part.size() == 1 && std::isdigit(static_cast<unsigned char>(part[0]))) {
    return std::pair{std::string(part), static_cast<std::uint32_t>(XK_0 + (part[0] - '0'))};
  }
  const std::string low = text::ascii_lower(part);
  // Accepts F1 to F24 in any case, with one or two digits, so "f01" gives F1, while "f0" or "f25"
  // fall through to the named keys and match none.
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
      std::all_of(low.begin() + 1, low.end(), [](char c) { return std::isdigit(c); })) {
    const int n = std::stoi(low.substr(1));
    if (n >= 1 && n <= 24) {
      return std::pair{fmt::format("F{}", n), static_cast<std::uint32_t>(XK_F1 + n - 1)};
    }
  }
  // An alias is swapped for its canonical name; named keys then match case-insensitively, so
  // "pageup" and "esc" give "PageUp" and "Escape".
  std::string_view name = part;
  for (const auto& [alias, target] : kAliases) {
    if (low == alias) name = target;
  }
  for (const auto& key : kNamedKeys) {
    if (text::ascii_lower(key.name) == text::ascii_lower(name))
      return std::pair{std::string(key.name), key.keysym};
  }
  return std::nullopt;
}

}  // namespace

// Splits the text on `+`. Each part is either a modifier, which only sets its flag (so repeating
// one is harmless), or the single key. The result is refused when a part is empty, unknown or a
// second key, when there is no key, or when a key other than an F-key comes with no Control, Alt
// or Super.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("Cannot register shortcut \"{}\": {}", text, why));
  };
  const std::string whole = trim(text);
  if (whole.empty()) return refuse("it is empty");

  Accelerator acc;
  bool have_key = false;
  std::size_t start = 0;
  // The loop ends once start passes the end; a trailing `+` leaves start equal to the size, giving
  // one more, empty part, so "Ctrl+" is refused.
  while (start <= whole.size()) {
    // "+" is a separator, except where it is the key itself ("Ctrl++").
    std::size_t end = whole.find('+', start);
    // A `+` at the start of a part belongs to it: in "Ctrl++" the second part starts at index 5,
    // the next search from 6 finds nothing, and the part is "+".
    if (end == start) end = whole.find('+', start + 1);
    if (end == std::string::npos) end = whole.size();
    const std::string part = trim(std::string_view(whole).substr(start, end - start));
    start = end + 1;
    if (part.empty()) return refuse("it has an empty part");
    const std::string low = text::ascii_lower(part);
    if (low == "commandorcontrol" || low == "cmdorctrl" || low == "commandorctrl" ||
        low == "cmdorcontrol" || low == "control" || low == "ctrl") {
      acc.control = true;
    } else if (low == "alt" || low == "option") {
      acc.alt = true;
    } else if (low == "shift") {
      acc.shift = true;
    } else if (low == "super" || low == "command" || low == "cmd" || low == "meta") {
      acc.super = true;
    } else if (auto key = part == "+" ? std::optional(
                                            std::pair{std::string("Plus"), std::uint32_t{XK_plus}})
                                      : key_of(part)) {
      if (have_key) {
        return refuse(fmt::format("it names two keys (\"{}\" and \"{}\")", acc.key, key->first));
      }
      have_key = true;
      acc.key = key->first;
      acc.keysym = key->second;
    } else {
      return refuse(fmt::format("\"{}\" is not a key this shell knows", part));
    }
  }
  if (!have_key) return refuse("it has modifiers but no key");
  // "F5" alone passes; "Shift+A" and "A" are refused, each with its own reason.
  const bool function_key = acc.keysym >= XK_F1 && acc.keysym <= XK_F24;
  if (!(acc.control || acc.alt || acc.super || function_key)) {
    return refuse(acc.shift ? "Shift alone would take that character away from every program; a "
                              "system-wide shortcut needs Control/Command or Alt, or an F-key"
                            : "a system-wide shortcut needs Control/Command or Alt, or an F-key");
  }
  return acc;
}

namespace {

constexpr std::string_view kKind = "global-shortcut";

// NumLock and CapsLock must not stop a shortcut: each grab is made with every
// combination of the two.
constexpr std::array<unsigned, 4> kIgnoredLocks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Alt is grabbed as Mod1 and Super as Mod4; lock bits are added separately from kIgnoredLocks.
unsigned modifier_mask(const Accelerator& acc) {
  return (acc.control ? ControlMask : 0) | (acc.alt ? Mod1Mask : 0) | (acc.shift ? ShiftMask : 0) |
         (acc.super ? Mod4Mask : 0);
}

// One grabbed combination. The keycode is resolved once, at registration, and `pressed` records
// whether the last event sent to the page was a press.
struct Registration {
  std::string shortcut;  // as the page wrote it
  std::string channel;
  Accelerator acc;
  unsigned keycode = 0;
  bool pressed = false;
};

class GlobalShortcutPlugin final : public Plugin {
 public:
  // Keeps the app handle, which deliver uses to emit, and routes both operations through answer
  // with their result.
  void setup(PluginSetup& setup) override {
    app_ = &setup.app();
    setup.operation(kKind, "register",
                    [this](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
                      answer(responder, register_shortcut(args));
                    });
    setup.operation(kKind, "unregister",
                    [this](AppHandle&, const nlohmann::json& args, InvokeResponder responder) {
                      answer(responder, unregister_shortcut(args));
                    });
  }

 private:
  static constexpr std::string_view kRegister = "plugin:global-shortcut|register";
  static constexpr std::string_view kUnregister = "plugin:global-shortcut|unregister";

  // Null unless GDK's default display is an X11 one, as under a Wayland backend.
  Display* x_display() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
  }

  // Checks the arguments, then parses the combination and compares it with the registered ones by
  // parsed value, so "ctrl+a" and "Control+A" collide. It then grabs the key on the root window; a
  // JSON null answers success.
  std::expected<nlohmann::json, std::string> register_shortcut(const nlohmann::json& args) {
    auto shortcut = text_arg(args, "shortcut", kRegister);
    if (!shortcut) return std::unexpected(shortcut.error());
    auto channel = channel_arg(args, kRegister);
    if (!channel) return std::unexpected(channel.error());
    auto acc = parse_accelerator(*shortcut);
    if (!acc) return std::unexpected(acc.error());
    for (const auto& r : registrations_) {
      if (r.acc == *acc) {
        return std::unexpected(
            fmt::format("Cannot register shortcut \"{}\": it is already registered (as \"{}\")",
                        *shortcut, r.shortcut));
      }
    }
    Display* display = x_display();
    if (display == nullptr) {
      return std::unexpected(fmt::format(
          "Cannot register shortcut \"{}\": system-wide shortcuts need an X11 session, and this "
          "desktop session does not offer X11 key grabs",
          *shortcut));
    }
    // A keycode of 0 means the current keymap has no key producing that keysym.
    const KeyCode keycode = XKeysymToKeycode(display, acc->keysym);
    if (keycode == 0) {
      return std::unexpected(fmt::format(
          "Cannot register shortcut \"{}\": the keyboard has no key \"{}\"", *shortcut, acc->key));
    }
    // Installed on the first registration only; later calls return at once.
    install_filter(display);

    // Another client's grab of the same combination fails with BadAccess; the
    // error arrives asynchronously, so the request is synced inside the trap.
    GdkDisplay* gdk_display = gdk_display_get_default();
    const ::Window root = DefaultRootWindow(display);
    const unsigned mods = modifier_mask(*acc);
    gdk_x11_display_error_trap_push(gdk_display);
    // Makes four grabs, one for each state of CapsLock and NumLock, so the shortcut fires
    // whichever of them is on.
    for (const unsigned locks : kIgnoredLocks) {
      XGrabKey(display, keycode, mods | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    // XSync makes the server answer every grab before the trap is popped, so a BadAccess is
    // counted here and not reported later.
    XSync(display, False);
    const int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
      // Some of the four grabs may have succeeded before the failure; all are released so no
      // partial grab is left.
      ungrab(display, keycode, mods);
      return std::unexpected(
          fmt::format("Cannot register shortcut \"{}\": another application already uses this "
                      "key combination",
                      *shortcut));
    }
    // Stored only after every grab succeeded; it starts released.
    registrations_.push_back(Registration{*shortcut, *channel, *acc, keycode, false});
    return nullptr;
  }

  // An unparseable or unknown combination answers success; only a missing shortcut argument is an
  // error.
  std::expected<nlohmann::json, std::string> unregister_shortcut(const nlohmann::json& args) {
    auto shortcut = text_arg(args, "shortcut", kUnregister);
    if (!shortcut) return std::unexpected(shortcut.error());
    // A combination that is not registered (or cannot be) has nothing to release.
    auto acc = parse_accelerator(*shortcut);
    if (!acc) return nullptr;
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](const Registration& r) { return r.acc == *acc; });
    if (it == registrations_.end()) return nullptr;
    // Without an X display the entry is still dropped; errors from ungrabbing are ignored.
    if (Display* display = x_display()) {
      GdkDisplay* gdk_display = gdk_display_get_default();
      gdk_x11_display_error_trap_push(gdk_display);
      ungrab(display, it->keycode, modifier_mask(it->acc));
      XSync(display, False);
      gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    registrations_.erase(it);
    return nullptr;
  }

  static void ungrab(Display* display, unsigned keycode, unsigned mods) {
    for (const unsigned locks : kIgnoredLocks) {
      XUngrabKey(display, keycode, mods | locks, DefaultRootWindow(display));
    }
  }

  void install_filter(Display* display) {
    if (filter_installed_) return;
    filter_installed_ = true;
    // Without it, a held key sends a release before every repeated press.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    // A null window makes GDK run the filter for the events of every window, including the keys
    // grabbed on the root window.
    gdk_window_add_filter(nullptr, &GlobalShortcutPlugin::on_x_event, this);
  }

  // Only key events are considered; GDK_FILTER_REMOVE keeps a delivered shortcut from reaching
  // GDK's own handling.
  static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer self) {
    auto* xevent = static_cast<XEvent*>(raw);
    if (xevent->type != KeyPress && xevent->type != KeyRelease) return GDK_FILTER_CONTINUE;
    auto* plugin = static_cast<GlobalShortcutPlugin*>(self);
    return plugin->deliver(xevent->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // Matches the keycode and the exact set of Control, Alt, Shift and Super, ignoring lock bits.
  // For example, Ctrl+A pressed with NumLock on has state ControlMask | Mod2Mask, which is masked
  // to ControlMask. A matching repeated press is consumed without an event.
  bool deliver(const XKeyEvent& key) {
    constexpr unsigned relevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
    for (auto& r : registrations_) {
      if (r.keycode != key.keycode || (key.state & relevant) != modifier_mask(r.acc)) continue;
      const bool press = key.type == KeyPress;
      // A held key repeats its press; the page hears one press per hold.
      if (press == r.pressed) return true;
      r.pressed = press;
      app_->emit(r.channel, nlohmann::json{{"shortcut", r.shortcut},
                                           {"state", press ? "Pressed" : "Released"}});
      return true;
    }
    // The release of a grabbed key can come after its modifiers were let go.
    if (key.type == KeyRelease) {
      for (auto& r : registrations_) {
        if (r.keycode == key.keycode && r.pressed) {
          r.pressed = false;
          app_->emit(r.channel, nlohmann::json{{"shortcut", r.shortcut}, {"state", "Released"}});
          return true;
        }
      }
    }
    return false;
  }

  // Set in setup; deliver dereferences it, so setup runs before any registration.
  AppHandle* app_ = nullptr;
  bool filter_installed_ = false;
  // Searched linearly by keycode and combination; register_shortcut keeps any two entries from
  // holding the same combination.
  std::vector<Registration> registrations_;
};

}  // namespace
}  // namespace velmar::platform::global_shortcut

namespace velmar::platform::plugins {
// Each call makes a new plugin with its own registrations.
std::shared_ptr<Plugin> global_shortcut() {
  return std::make_shared<global_shortcut::GlobalShortcutPlugin>();
}
}  // namespace velmar::platform::plugins
