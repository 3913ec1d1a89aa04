#include "store/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "store/config_path.hpp"
#include "store/credentials.hpp"
#include "store/file_access.hpp"
#include "store/user_group.hpp"

namespace mc::store {

const char* const DEFAULT_SERVER = "https://marrowick.com/account";

namespace {

constexpr mode_t CONFIG_FILE_MODE = 0600;
// A settings file is a few hundred bytes; anything this large is not one.
constexpr off_t MAX_CONFIG_BYTES = 64 * 1024;

std::string errno_text(int err) { return std::system_category().message(err); }
// The failure with the system's text for `err`; the error number as its code.
Failure errno_failure(int err) { return fail(errno_text(err), err); }

// ---- reading ----

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// An open descriptor, closed with the object.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::function<void(const std::string&)>& before_folder_open() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether anyone but the owner of the open file `fd` can write to it: others by the
// mode, named users and groups by the access ACL, the group by the mode unless it is
// the owner's private group.
Result<bool> writable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  auto acl = detail::acl_lets_others_write(fd, st.st_uid);
  if (!acl || *acl) return acl;
  return (st.st_mode & S_IWGRP) != 0 && !detail::private_group_of(st.st_gid, st.st_uid);
}

// The rule for the settings folder and for the file in it: this user's, and closed to
// everyone else. `what` names it in the failure.
Status check_users_alone(int fd, const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid()) return fail(what + " belongs to another user");
  auto writable = writable_by_others(fd, st);
  if (!writable) return fail(what + " cannot be checked: " + writable.error().message, writable.error().code);
  if (*writable) return fail(what + " can be written by other users");
  return done();
}

// Opens the settings folder, accepting only a folder of this user that nobody else
// can write to: in a shared temporary folder another user could have made it first
// and so chosen the settings, the server among them. A symbolic link in its place
// must be this user's own too. The folder opened must be the one checked, so that a
// swap in between is refused. Everything inside is then reached through the
// descriptor. Only a folder that is not there at all fails with ENOENT as its code:
// one that is there but cannot be opened (a link to a volume not mounted yet) may
// still hold the user's settings.
Status open_settings_folder(const std::string& dir, Fd& out) {
  auto unopened = [&](int err, long code = 0) {
    return fail("The settings folder " + dir + " cannot be opened: " + errno_text(err), code);
  };
  struct stat seen {};
  if (::lstat(dir.c_str(), &seen) != 0) return unopened(errno, errno);
  if (auto& hook = before_folder_open()) hook(dir);
  const uid_t me = ::geteuid();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return unopened(errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return unopened(errno);
  if (S_ISLNK(seen.st_mode)) {
    if (seen.st_uid != me) return fail("The settings folder " + dir + " belongs to another user");
    struct stat again {};
    if (::lstat(dir.c_str(), &again) != 0 || !same_file(seen, again))
      return fail("The settings folder " + dir + " changed while it was opened");
  } else if (!same_file(seen, st)) {
    return fail("The settings folder " + dir + " changed while it was opened");
  }
  if (Status alone = check_users_alone(fd.fd, st, "The settings folder " + dir); !alone) return alone;
  std::swap(out.fd, fd.fd);
  return done();
}

// Where the settings file stands once symbolic links are followed: the folder that
// holds it (open) and its name there.
struct SettingsFile {
  enum class Kind {
    Missing,   // nothing at the settings path
    File,      // a regular file, the settings path's own or the end of this user's links
    Other,     // something else in the file's own place: not read, replaced by a save
  } kind = Kind::Missing;
  int dfd = -1;  // the settings folder, or `held`
  std::string name;
  std::string shown;  // its path, as messages name it
  Fd held;            // a folder reached through a link
};

// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

// Dotfile managers make the file a symbolic link into a folder of the user's. A link
// is followed while it, and every link after it, is this user's and lies in a folder
// that passes the settings-folder check, up to a regular file of this user; saves
// then write there and the link stays. A link of the user's that dangles is a file not
// there yet (a volume not mounted, a sync not done): a failure, never replaced. Any
// other link (another user's, one that leads to something else) is not followed: it
// counts as `other`. A folder on the way that fails its check fails the whole.
Result<SettingsFile> locate_settings_file(int folder, const std::string& dir, const std::string& name) {
  const uid_t me = ::geteuid();
  SettingsFile out;
  out.dfd = folder;
  out.name = name;
  out.shown = detail::join_path(dir, name);
  int dfd = folder;
  std::string at_dir = dir;
  std::string at_name = name;
  Fd held;
  auto unreadable = [&](int err) {
    return fail("The settings file " + detail::join_path(at_dir, at_name) + " cannot be read: " + errno_text(err), err);
  };
  for (int links = 0; links <= MAX_LINKS; ++links) {
    struct stat st {};
    if (::fstatat(dfd, at_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || links > 0) return unreadable(err);
      out.kind = SettingsFile::Kind::Missing;
      return out;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links == 0) {
        out.kind = S_ISREG(st.st_mode) ? SettingsFile::Kind::File : SettingsFile::Kind::Other;
      } else if (S_ISREG(st.st_mode) && st.st_uid == me) {
        out.kind = SettingsFile::Kind::File;
        out.dfd = dfd;
        out.shown = detail::join_path(at_dir, at_name);
        out.name = std::move(at_name);
        out.held = std::move(held);
      } else {
        out.kind = SettingsFile::Kind::Other;
      }
      return out;
    }
    if (st.st_uid != me) break;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dfd, at_name.c_str(), target.data(), target.size());
    if (n < 0) return unreadable(errno);
    target.resize(static_cast<std::size_t>(n));
    const std::string path = !target.empty() && target.front() == '/' ? target : detail::join_path(at_dir, target);
    at_dir = parent_of(path);
    at_name = name_of(path);
    if (Status opened = open_settings_folder(at_dir, held); !opened) return opened.error();
    dfd = held.fd;
  }
  out.kind = SettingsFile::Kind::Other;
  return out;
}

// The file's whole text, read without following a symbolic link in its place; nullopt
// when it is no settings file: not a plain file, or larger than MAX_CONFIG_BYTES. A
// file that cannot be opened or read, or that fails the folder's rule (this user's,
// closed to others, who could otherwise choose the server), is a failure: it may hold
// settings that were never seen.
Result<std::optional<std::string>> read_settings_file(const SettingsFile& file) {
  const std::string what = "The settings file " + file.shown;
  auto unreadable = [&](int err) { return fail(what + " cannot be read: " + errno_text(err), err); };
  // Non-blocking, so that a pipe in its place cannot hold the start-up.
  Fd fd(::openat(file.dfd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode) || st.st_size > MAX_CONFIG_BYTES) return std::optional<std::string>();
  if (Status alone = check_users_alone(fd.fd, st, what); !alone) return alone.error();
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(MAX_CONFIG_BYTES)) return std::optional<std::string>();  // grew while read
  }
  return std::optional<std::string>(std::move(text));
}

// A text, or null for none; any other type fails.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The settings file's own reading of the switches; duplicate keys were already
// refused by the strict reader, so the rules are those of switches_from_value.
std::optional<Switches> deserialize_switches(const Json& v) { return switches_from_value(v); }

struct FileConfig {
  Config config;
  std::optional<std::string> file_token;
};

std::optional<FileConfig> parse_config(const Json& root) {
  FileConfig out;
  Config& c = out.config;
  if (root.is_object()) {
    const Json* server = get_any(root, "server");
    if (!server || !server->is_string()) return std::nullopt;
    c.server = server->get<std::string>();
    if (const Json* t = get_any(root, "token"); t && !read_optional_text(*t, out.file_token))
      return std::nullopt;
    if (const Json* o = get_any(root, "org"); o && !read_optional_text(*o, c.org)) return std::nullopt;
    if (const Json* s = get_any(root, "switches")) {
      auto sw = deserialize_switches(*s);
      if (!sw) return std::nullopt;
      c.switches = *sw;
    }
    return out;
  }
  if (root.is_array()) {
    if (root.size() < 3 || root.size() > 4) return std::nullopt;
    if (!root[0].is_string()) return std::nullopt;
    c.server = root[0].get<std::string>();
    if (!read_optional_text(root[1], out.file_token)) return std::nullopt;
    if (!read_optional_text(root[2], c.org)) return std::nullopt;
    if (root.size() == 4) {
      auto sw = deserialize_switches(root[3]);
      if (!sw) return std::nullopt;
      c.switches = *sw;
    }
    return out;
  }
  return std::nullopt;
}

// ---- writing ----

std::string json_string(const std::string& s) { return to_text(Json(s)); }

std::string optional_json_string(const std::optional<std::string>& s) {
  return s ? json_string(*s) : std::string("null");
}

const char* boolean(bool b) { return b ? "true" : "false"; }

std::string config_text(const Config& c) {
  std::string t;
  t += "{\n";
  t += "  \"server\": " + json_string(c.server) + ",\n";
  t += "  \"token\": null,\n";
  t += "  \"org\": " + optional_json_string(c.org) + ",\n";
  t += "  \"switches\": {\n";
  t += std::string("    \"see\": ") + boolean(c.switches.see) + ",\n";
  t += std::string("    \"help\": ") + boolean(c.switches.help) + ",\n";
  t += std::string("    \"record\": ") + boolean(c.switches.record) + "\n";
  t += "  }\n";
  t += "}";
  return t;
}

// Creates `dir` and every missing folder above it; an existing folder is no error. The
// settings folder itself is made for this user alone, without the ACL entries that a
// default ACL above it would hand down.
Status make_folders(const std::string& dir) {
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    const bool last = pos == std::string::npos;
    if (!prefix.empty() && ::mkdir(prefix.c_str(), last ? 0700 : 0777) != 0) {
      int err = errno;
      if (err != EEXIST) return errno_failure(err);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return errno_failure(errno);
      if (!S_ISDIR(st.st_mode)) return errno_failure(ENOTDIR);
    } else if (last) {
      Fd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.fd < 0) return errno_failure(errno);
      if (Status plain = detail::drop_extended_acl(made.fd); !plain) return plain;
    }
    if (last) return done();
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Temporary files are named `name` + ".tmp-" + TEMPORARY_LETTERS of these.
constexpr char TEMPORARY_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t TEMPORARY_LETTERS = 8;

// Whether `entry` is a name that create_locked_temporary makes for `name`. Saves write
// into the user's own folders through links: any other name is the user's.
bool temporary_name_for(std::string_view entry, const std::string& name) {
  const std::string prefix = name + ".tmp-";
  if (entry.size() != prefix.size() + TEMPORARY_LETTERS || entry.substr(0, prefix.size()) != prefix) return false;
  return entry.substr(prefix.size()).find_first_not_of(TEMPORARY_ALPHABET) == std::string_view::npos;
}

// A temporary file is held under an exclusive flock by the save that writes it until
// that save has renamed it into place. One left behind by a save that never finished
// (the program was killed) is no longer locked; the next save removes it. A second
// copy of the program saving at the same moment keeps its own file locked.
void remove_abandoned_temporaries(int dfd, const std::string& name) {
  int listing = ::dup(dfd);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (!temporary_name_for(e->d_name, name)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// A new temporary file beside `name` in the folder, created 0600 and locked; -1 with
// errno set.
int create_locked_temporary(int dfd, const std::string& name, std::string& tmp) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = name + ".tmp-";
    for (std::size_t i = 0; i < TEMPORARY_LETTERS; ++i)
      tmp += TEMPORARY_ALPHABET[random() % (sizeof TEMPORARY_ALPHABET - 1)];
    int fd = ::openat(dfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat st {};
    // Another save's clean-up may have taken the file between its creation and the
    // lock: then it is already unlinked, and a new one is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Writes the file through a temporary file in the same folder, so a crash leaves the
// old file or the new one, never a part of either. The temporary file has its final
// mode, and no ACL entries handed down by the folder, before it takes the file's
// place. A file system that cannot sync folders says EINVAL; that is no failure.
Status replace_file(int dfd, const std::string& name, const std::string& text) {
  // First, so that a save killed in its turn leaves at most its own file behind.
  remove_abandoned_temporaries(dfd, name);
  std::string tmp;
  int fd = create_locked_temporary(dfd, name, tmp);
  if (fd < 0) return errno_failure(errno);
  auto abandon = [&](Failure failure) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(fd);
    return failure;
  };
  if (!write_all(fd, text)) return abandon(errno_failure(errno));
  if (Status plain = detail::drop_extended_acl(fd); !plain) return abandon(plain.error());
  if (::fchmod(fd, CONFIG_FILE_MODE) != 0) return abandon(errno_failure(errno));
  if (::fsync(fd) != 0) return abandon(errno_failure(errno));
  // Renamed while still locked, so that no clean-up takes it for abandoned.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return abandon(errno_failure(errno));
  ::close(fd);
  if (::fsync(dfd) != 0 && errno != EINVAL) return errno_failure(errno);
  return done();
}

// What this process knows of the stored token, for the store it last asked. Tests
// swap stores, hence the store.
enum class Stored {
  Known,   // read, written or deleted: a save without a token deletes it
  Unread,  // the store could not be read: read again once it can
  Kept,    // the settings file could not be used: the item is left as it is
};

struct StoredToken {
  std::mutex m;
  std::weak_ptr<CredentialStore> store;
  Stored state = Stored::Known;
};

StoredToken& stored_token() {
  static StoredToken* t = new StoredToken();
  return *t;
}

Stored stored_in(const std::shared_ptr<CredentialStore>& store) {
  auto& t = stored_token();
  std::lock_guard lock(t.m);
  return t.store.lock() == store ? t.state : Stored::Known;
}

void note_stored(const std::shared_ptr<CredentialStore>& store, Stored state) {
  auto& t = stored_token();
  std::lock_guard lock(t.m);
  t.store = store;
  t.state = state;
}

// Defaults for a file that is there but cannot be used. It may belong to a pairing
// whose token is stored: saves made meanwhile leave that item alone.
Config unusable_file(const std::shared_ptr<CredentialStore>& store) {
  note_stored(store, Stored::Kept);
  return default_config();
}

// The settings path whose file the last load could not read or trust (empty: none).
// What stands there may be the user's settings, never seen: saves leave it alone.
struct UnreadFile {
  std::mutex m;
  std::string path;
};

UnreadFile& unread_file() {
  static UnreadFile* f = new UnreadFile();
  return *f;
}

void note_unread(std::string path) {
  auto& f = unread_file();
  std::lock_guard lock(f.m);
  f.path = std::move(path);
}

bool was_unread(const std::string& path) {
  auto& f = unread_file();
  std::lock_guard lock(f.m);
  return !f.path.empty() && f.path == path;
}

// Defaults for a file that is there but was not read, said on standard error since
// saves will not replace it.
Config unread_settings(const std::shared_ptr<CredentialStore>& store, const std::string& path, const Failure& why) {
  note_unread(path);
  std::fprintf(stderr, "settings: %s; the defaults apply and the file is left as it is\n", why.message.c_str());
  std::fflush(stderr);
  return unusable_file(store);
}

}  // namespace

std::string config_path() { return detail::config_path_from(detail::process_path_inputs()); }

Config default_config() {
  Config c;
  const char* env = std::getenv("MARROWICK_SERVER");
  if (env && is_valid_utf8(env))
    c.server = env;
  else
    c.server = DEFAULT_SERVER;
  return c;
}

Config load_config(const std::string& path) {
  auto store = credential_store();
  note_stored(store, Stored::Known);
  note_unread({});
  Fd folder;
  if (Status opened = open_settings_folder(parent_of(path), folder); !opened) {
    if (opened.error().code == ENOENT) return default_config();
    return unread_settings(store, path, opened.error());
  }
  auto file = locate_settings_file(folder.fd, parent_of(path), name_of(path));
  if (!file) return unread_settings(store, path, file.error());
  if (file->kind == SettingsFile::Kind::Other) return unusable_file(store);
  if (file->kind == SettingsFile::Kind::Missing) return default_config();
  auto text = read_settings_file(*file);
  if (!text) return unread_settings(store, path, text.error());
  if (!*text) return unusable_file(store);
  auto root = parse_strict(**text);  // valid UTF-8, strict JSON
  if (!root) return unusable_file(store);
  auto parsed = parse_config(*root);
  if (!parsed) return unusable_file(store);
  Config config = std::move(parsed->config);
  // The token lives in the credential store; a file from before it moved there may
  // still carry one, which the next save moves over.
  TokenLookup stored = store->lookup_token();
  if (stored.status == TokenLookup::Status::Found) config.token = std::move(stored.token);
  if (!config.token) config.token = std::move(parsed->file_token);
  // A store that could not be read may still hold the pairing: remember that, so that
  // it is neither deleted by a save nor forgotten once the store can be read.
  if (stored.status == TokenLookup::Status::Unreadable && !config.token) note_stored(store, Stored::Unread);
  return config;
}

bool stored_token_unread() { return stored_in(credential_store()) == Stored::Unread; }

std::optional<StoredTokenReading> read_unread_token() {
  auto store = credential_store();
  if (stored_in(store) != Stored::Unread) return std::nullopt;
  TokenLookup found = store->lookup_token();
  StoredTokenReading reading{std::move(store), found.status != TokenLookup::Status::Unreadable, std::nullopt};
  if (found.status == TokenLookup::Status::Found) reading.token = std::move(found.token);
  return reading;
}

std::optional<std::string> settle_stored_token(StoredTokenReading reading) {
  if (!reading.answered || stored_in(reading.store) != Stored::Unread) return std::nullopt;
  note_stored(reading.store, Stored::Known);
  return std::move(reading.token);
}

std::optional<std::string> reread_stored_token() {
  std::optional<StoredTokenReading> reading = read_unread_token();
  if (!reading) return std::nullopt;
  return settle_stored_token(std::move(*reading));
}

Status save_config(const Config& config) {
  const std::string path = config_path();
  const std::string dir = parent_of(path);
  if (Status made = make_folders(dir); !made) return made;
  Fd folder;
  if (Status opened = open_settings_folder(dir, folder); !opened) return opened;
  auto file = locate_settings_file(folder.fd, dir, name_of(path));
  if (!file) return file.error();
  if (file->kind != SettingsFile::Kind::Missing && was_unread(path))
    return fail("The settings file " + path + " was not read at start and is left as it is");
  const std::string text = config_text(config);

  auto store = credential_store();
  Status stored = done();
  if (config.token) {
    stored = store->write_token(*config.token);
    if (stored) note_stored(store, Stored::Known);
  } else if (stored_in(store) == Stored::Known) {
    stored = store->delete_token();
  }  // else: a pairing that could not be read stays as it is stored
  if (!stored) return stored;

  // A link followed is written through, in its target's folder; anything else in the
  // file's place is replaced.
  Status replaced = replace_file(file->dfd, file->name, text);
  if (replaced && was_unread(path)) note_unread({});  // what stands there now is this save's
  return replaced;
}

std::optional<Switches> switches_from_value(const Json& value) {
  if (value.is_object()) {
    auto see = get_bool(value, "see");
    auto help = get_bool(value, "help");
    auto record = get_bool(value, "record");
    if (!see || !help || !record) return std::nullopt;
    return Switches{*see, *help, *record};
  }
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    for (const auto& v : value)
      if (!v.is_boolean()) return std::nullopt;
    return Switches{value[0].get<bool>(), value[1].get<bool>(), value[2].get<bool>()};
  }
  return std::nullopt;
}

Json switches_to_value(const Switches& s) {
  return Json{{"see", s.see}, {"help", s.help}, {"record", s.record}};
}

void detail::set_before_folder_open(std::function<void(const std::string&)> hook) {
  before_folder_open() = std::move(hook);
}

}  // namespace mc::store
