/*
 * Answers the path commands that pages call. Each command reads text or list arguments from a JSON
 * object, works on them with std::filesystem's lexical operations, and returns a JSON value or a
 * failure text. Only resolve and resolve_directory look outside the arguments: resolve reads the
 * working directory, and resolve_directory takes folders from GLib's XDG helpers plus the
 * application identifier. Results that are paths pass through lexical, so they carry no dot
 * segments and no trailing slash except for a lone root.
 */
#include "shell/path_commands.hpp"

#include <glib.h>

#include <filesystem>
#include <map>

namespace mc::shell {

namespace fs = std::filesystem;

namespace {

// Gives the text under key only when args is an object and the value is a JSON string; a number,
// null or an absent key all count as missing.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The failure the commands return when text_arg found no text under key.
Failure missing(const char* key) { return fail(std::string("invalid args: missing text `") + key + "`"); }

// Normalizes without touching the disk, then drops one trailing slash but keeps a lone root:
// "a/./b/../c/" becomes "a/c/" and then "a/c", while "/" stays "/". An empty input, or one that
// normalizes to nothing, gives ".".
std::string lexical(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = fs::path(p).lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Maps a directory name to a base folder. The XDG folders come straight from GLib, the app folders
// add the identifier as a subfolder, and the user folders are nullopt when GLib knows none.
// Unknown names also give nullopt. With identifier "org.x", appLog becomes the cache folder plus
// "/org.x/logs".
std::optional<std::string> base_directory(const std::string& name, std::string_view id) {
  auto user = [](GUserDirectory d) -> std::optional<std::string> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return std::string(p);
  };
  std::string app(id);
  // data and localData give the same folder, as do appData and appLocalData.
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + app;
  if (name == "appData" || name == "appLocalData") return std::string(g_get_user_data_dir()) + "/" + app;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + app;
  if (name == "appLog") return std::string(g_get_user_cache_dir()) + "/" + app + "/logs";
  if (name == "desktop") return user(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return user(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return user(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return user(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return user(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return user(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return user(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return user(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

}  // namespace

// Dispatches by command name; each branch checks its own arguments, and the first one missing
// fails through missing().
Result<Json> path_command(std::string_view command, const Json& args, std::string_view identifier) {
  if (command == "basename" || command == "dirname" || command == "extname" ||
      command == "is_absolute" || command == "normalize") {
    auto p = text_arg(args, "path");
    if (!p) return missing("path");
    fs::path path(*p);
    // Absolute only when the text begins with a slash, so an empty path is relative.
    if (command == "is_absolute") return Json(!p->empty() && (*p)[0] == '/');
    if (command == "normalize") return Json(lexical(*p));
    // Trailing slashes are stripped, keeping a lone root, so "/a/b/" names b rather than an empty
    // file name: basename gives "b" and dirname gives "/a".
    std::string trimmed = *p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    fs::path t(trimmed);
    if (command == "basename") {
      std::string b = t.filename().string();
      // The optional ext suffix is cut only when it is shorter than the name and ends it: "x.txt"
      // with ".txt" gives "x", but ".txt" with ".txt" stays whole.
      if (auto ext = text_arg(args, "ext"); ext && !ext->empty() && b.size() > ext->size() &&
                                            b.ends_with(*ext))
        b.resize(b.size() - ext->size());
      return Json(b);
    }
    if (command == "dirname") {
      // A bare name such as "a" has no parent and answers "."; "/" answers "/".
      std::string d = t.parent_path().string();
      return Json(d.empty() ? "." : d);
    }
    // extname: the extension without its dot; none is an error.
    std::string e = t.extension().string();
    // std::filesystem counts a leading dot as part of the stem, so ".bashrc" has no extension and
    // fails here; "a.tar.gz" gives "gz".
    if (e.empty()) return fail("the path has no extension");
    return Json(e.substr(1));
  }
  if (command == "join" || command == "resolve") {
    // Both commands need an array of texts under paths; anything else is refused, and so is an
    // element that is not a text.
    const Json* paths = args.is_object() && args.contains("paths") ? &args["paths"] : nullptr;
    if (!paths || !paths->is_array()) return missing("paths");
    fs::path out;
    for (const auto& part : *paths) {
      if (!part.is_string()) return fail("invalid args: `paths` holds a value that is not a text");
      std::string s = part.get<std::string>();
      // join treats a later absolute part as relative to what came before, so ["/a", "/b"] gives
      // "/a/b". resolve uses operator/=, where an absolute part replaces everything before it, so
      // the same list resolves to "/b".
      if (command == "join")
        out = out.empty() ? fs::path(s) : (s.starts_with("/") ? out / s.substr(1) : out / s);
      else
        out /= s;
    }
    std::string r = out.string();
    // A relative result is anchored at the working directory. If that lookup fails, ec is set, the
    // empty path joins nothing, and the result stays relative.
    if (command == "resolve" && (r.empty() || r[0] != '/')) {
      std::error_code ec;
      r = (fs::current_path(ec) / r).string();
    }
    return Json(lexical(r));
  }
  if (command == "resolve_directory") {
    auto dir = text_arg(args, "directory");
    if (!dir) return missing("directory");
    auto base = base_directory(*dir, identifier);
    if (!base) return fail("unknown directory: " + *dir);
    std::string r = *base;
    // An empty path argument leaves the base folder itself; an absolute path replaces the base
    // under operator/.
    if (auto p = text_arg(args, "path"); p && !p->empty()) r = (fs::path(r) / *p).string();
    return Json(lexical(r));
  }
  return fail("Command " + std::string(command) + " not found");
}

}  // namespace mc::shell
