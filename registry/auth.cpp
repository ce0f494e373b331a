/*
 * Looks up, stores and removes registry logins kept in JSON auth files, and takes apart the
 * challenge header of a registry. A lookup walks the files in order and ends at the first that
 * yields credentials or fails; the environment is consulted after the last file. Storing and
 * removing load the whole document, edit its auths object and write all of it out again, so
 * unrelated settings survive. Finding nothing is success with empty credentials, so a caller has
 * to check both the status and present().
 */
#include "registry/auth.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "registry/local_file.h"

extern char** environ;

namespace pelorin::registry {
namespace {

using nlohmann::json;

constexpr char kHelperPrefix[] = "docker-credential-";
// What a helper prints when it has nothing for the server.
constexpr char kHelperNotFound[] = "credentials not found";
// Reading stops once this many bytes (1,048,576) are held, so a helper that prints without end
// cannot exhaust memory.
constexpr size_t kMaxHelperOutput = 1u << 20;

// Unset and empty variables both come back as an empty string, which lets callers test for empty
// alone.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Without HOME, the folder comes from the password database entry of the effective user; the
// result is empty when that has none either.
std::string HomeFolder() {
  const std::string home = Environment("HOME");
  if (!home.empty()) return home;
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : std::string();
}

std::string DockerConfigPath() {
  const std::string folder = Environment("DOCKER_CONFIG");
  if (!folder.empty()) return folder + "/config.json";
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.docker/config.json";
}

// "https://host/v2/" and the like as "host"; "host/namespace" kept.
std::string KeyOf(std::string key) {
  for (const char* scheme : {"https://", "http://"}) {
    const size_t length = std::strlen(scheme);
    if (key.compare(0, length, scheme) == 0) key.erase(0, length);
  }
  while (!key.empty() && key.back() == '/') key.pop_back();
  // Runs after the trailing slashes are gone, so "host/v2/" is already "host/v2" here and ends as
  // "host". The size test keeps a key that is nothing but the suffix from becoming empty.
  for (const char* version : {"/v1", "/v2"}) {
    const size_t length = std::strlen(version);
    if (key.size() > length && key.compare(key.size() - length, length, version) == 0) key.resize(key.size() - length);
  }
  return key;
}

// How well `key` names host/repository: 0 not at all, else its length.
size_t MatchOf(const std::string& key, const std::string& host, const std::string& repository) {
  const std::string name = KeyOf(key);
  if (name == host) return name.size();
  const std::string full = host + "/" + repository;
  // A prefix counts only when it ends at a path boundary. With host "h:5000" and repository
  // "team/app", the key "h:5000/team" is followed by '/' and scores 11, while "h:5000/te" is
  // followed by 'a' and scores 0.
  if (name.size() < full.size() && full.compare(0, name.size(), name) == 0 && full[name.size()] == '/') {
    return name.size();
  }
  return name == full ? name.size() : 0;
}

// A usable "auth" value wins over the plain fields. If it does not decode or has no colon,
// "username" and "password" are tried, and an entry with none of these gives empty credentials.
Credentials FromAuthEntry(const json& entry) {
  Credentials found;
  if (!entry.is_object()) return found;
  if (entry.contains("auth") && entry["auth"].is_string()) {
    std::string pair;
    if (Base64Decode(entry["auth"].get<std::string>(), &pair)) {
      // The split is at the first colon, so a password may contain colons: "a:b:c" is user "a"
      // with password "b:c".
      const size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        found.user = pair.substr(0, colon);
        found.password = pair.substr(colon + 1);
        return found;
      }
    }
  }
  if (entry.contains("username") && entry["username"].is_string()) found.user = entry["username"];
  if (entry.contains("password") && entry["password"].is_string()) found.password = entry["password"];
  return found;
}

// The helper protocol: `docker-credential-NAME get`, the server on its
// standard input, {"ServerURL", "Username", "Secret"} on its output.
Status AskHelper(const std::string& name, const std::string& host, const std::string& why, Credentials* found) {
  const std::string program = kHelperPrefix + name;
  const std::string what = program + " (" + why + ")";
  int input[2], output[2];
  // Close-on-exec keeps the pipe ends out of the started program, apart from the two that the dup2
  // actions below place on its standard input and output.
  if (pipe2(input, O_CLOEXEC) != 0) return Failure(kAccessDenied, what + ": " + std::strerror(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return Failure(kAccessDenied, what + ": " + std::strerror(errno));
  }
  // The server is written before the helper starts: it fits the pipe, and a
  // helper that never reads cannot break this side's write.
  const std::string server = host + "\n";
  const bool written = write(input[1], server.data(), server.size()) == static_cast<ssize_t>(server.size());
  // Closing the write end lets the helper see end of file after the one line with the server.
  close(input[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string argument0 = program, argument1 = "get";
  char* argv[] = {argument0.data(), argument1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number instead of setting errno. A short or
  // failed write is reported as EIO through the same path, without starting anything.
  const int spawned = written ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) : EIO;
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  // This side's copy of the write end has to go before the read loop, or the loop would never see
  // end of file after the helper exits.
  close(output[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    // Output is drained before waitpid, since a helper blocked on a full pipe would never exit.
    // The limit is tested before each append, so the text can pass it by less than one buffer.
    while ((n = read(output[0], buffer, sizeof buffer)) > 0 && text.size() < kMaxHelperOutput) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(output[0]);
  if (spawned != 0) {
    return Failure(kAccessDenied, what + " cannot be run: " + std::strerror(spawned) +
                                      (spawned == ENOENT ? " (it is not on PATH)" : ""));
  }
  int wait = 0;
  // A signal can interrupt the wait; it is repeated so that the exit status is collected and no
  // zombie stays behind.
  while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too. A helper that reports it has nothing leaves *found
  // empty and returns success, so the search goes on.
  if (!WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
    if (text.find(kHelperNotFound) != std::string::npos) return Ok();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Failure(kAccessDenied, what + " failed: " + Shown(text.substr(0, 200)));
  }
  // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
  // so fails the check below.
  const json answer = json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer.contains("Username") || !answer["Username"].is_string() ||
      !answer.contains("Secret") || !answer["Secret"].is_string()) {
    return Failure(kAccessDenied, what + " answered something else than its JSON");
  }
  found->user = answer["Username"];
  found->password = answer["Secret"];
  found->source = what;
  // *found is already filled at this point, so the caller must look at the status before using it.
  if (found->user == "<token>") {
    return Failure(kAccessDenied, what + " holds an identity token, which pelorin cannot use; log in with a password");
  }
  return Ok();
}

// The credentials one auth file holds for host/repository.
Status FromAuthFile(const std::string& path, const std::string& host, const std::string& repository,
                    Credentials* found) {
  // A file that does not exist holds no credentials and is not an error, as most of the possible
  // locations are usually absent.
  std::ifstream in(path);
  if (!in) return Ok();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file (a tool about to write it) holds nothing.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Ok();
  const json config = json::parse(text, nullptr, false);
  if (!config.is_object()) return Failure(kAccessDenied, path + ": not a JSON object, so its credentials cannot be read");
  if (config.contains("credHelpers") && config["credHelpers"].is_object()) {
    for (const auto& [key, helper] : config["credHelpers"].items()) {
      // Helpers are matched on the host alone, without namespaces. The answer of the matching
      // helper is final for this file: even if it has nothing, auths and credsStore are not
      // consulted.
      if (helper.is_string() && KeyOf(key) == host) {
        return AskHelper(helper.get<std::string>(), host, "credHelpers of " + path, found);
      }
    }
  }
  if (config.contains("auths") && config["auths"].is_object()) {
    // The longest matching key wins whatever the order in the file: "host/team" beats "host" for
    // the repository "team/app".
    size_t best = 0;
    for (const auto& [key, entry] : config["auths"].items()) {
      const size_t match = MatchOf(key, host, repository);
      if (match <= best) continue;
      Credentials candidate = FromAuthEntry(entry);
      // An entry without credentials must not raise the best score, or it would hide a shorter key
      // that has some and keep credsStore from being asked.
      if (!candidate.present()) continue;
      best = match;
      *found = std::move(candidate);
      found->source = path;
    }
    if (best > 0) return Ok();
  }
  if (config.contains("credsStore") && config["credsStore"].is_string() &&
      !config["credsStore"].get<std::string>().empty()) {
    return AskHelper(config["credsStore"].get<std::string>(), host, "credsStore of " + path, found);
  }
  return Ok();
}

// The folder must exist before the file is created. Each step returns its own failure, so Commit
// is reached only after the full text was written.
Status WriteJson(const std::string& path, const json& content) {
  Status status = MakeDirectories(DirectoryOf(path), kPrivateFolderMode);
  if (!status.ok()) return status;
  NewFile file;
  const std::string text = content.dump(1, '\t') + "\n";
  if (!(status = file.Create(path, kPrivateFileMode)).ok()) return status;
  if (!(status = file.Write(text.data(), text.size())).ok()) return status;
  return file.Commit();
}

// A missing file reads as an empty object, so a first login can create it. Malformed content is a
// failure, which stops both callers before they write over it.
Status ReadJsonObject(const std::string& path, json* content) {
  std::ifstream in(path);
  if (!in) {
    *content = json::object();
    return Ok();
  }
  *content = json::parse(in, nullptr, false);
  if (!content->is_object()) return Failure(kProtocol, path + ": not a JSON object; it is left as it is");
  return Ok();
}

}  // namespace

std::vector<std::string> AuthFiles() {
  std::vector<std::string> files;
  const std::string given = Environment("REGISTRY_AUTH_FILE");
  const std::string runtime = Environment("XDG_RUNTIME_DIR");
  // REGISTRY_AUTH_FILE replaces only the first location; the two lookups below still add theirs.
  // Each branch here adds a path, so the list is never empty.
  if (!given.empty()) {
    files.push_back(given);
  } else if (!runtime.empty()) {
    files.push_back(runtime + "/containers/auth.json");
  } else {
    files.push_back("/run/containers/" + std::to_string(geteuid()) + "/auth.json");
  }
  const std::string config = Environment("XDG_CONFIG_HOME");
  const std::string home = HomeFolder();
  if (!config.empty()) {
    files.push_back(config + "/containers/auth.json");
  } else if (!home.empty()) {
    files.push_back(home + "/.config/containers/auth.json");
  }
  const std::string docker = DockerConfigPath();
  if (!docker.empty()) files.push_back(docker);
  return files;
}

// front() relies on AuthFiles returning at least one path.
std::string LoginAuthFile() { return AuthFiles().front(); }

Status FindCredentials(const std::string& host, const std::string& repository, Credentials* found) {
  *found = Credentials{};
  for (const std::string& file : AuthFiles()) {
    Status status = FromAuthFile(file, host, repository, found);
    // A failure ends the search as well, so a broken file is reported instead of being passed over
    // for a later one.
    if (!status.ok() || found->present()) return status;
  }
  Credentials fromEnvironment{Environment("PELORIN_REGISTRY_USER"), Environment("PELORIN_REGISTRY_PASSWORD"),
                              "PELORIN_REGISTRY_USER and PELORIN_REGISTRY_PASSWORD"};
  // One of the two variables is enough to count as present; the source text alone is not.
  if (fromEnvironment.present()) *found = std::move(fromEnvironment);
  return Ok();
}

Status StoreCredentials(const std::string& file, const std::string& host, const Credentials& credentials) {
  json content;
  Status status = ReadJsonObject(file, &content);
  if (!status.ok()) return status;
  // A missing "auths", or one of another type, is replaced by an empty object, because the
  // assignment below needs an object to index by host.
  if (!content.contains("auths") || !content["auths"].is_object()) content["auths"] = json::object();
  // The whole entry under this exact key is replaced, including any other fields it had.
  content["auths"][host] = {{"auth", Base64Encode(credentials.user + ":" + credentials.password)}};
  return WriteJson(file, content);
}

Status RemoveCredentials(const std::string& file, const std::string& host, bool* removed) {
  *removed = false;
  json content;
  Status status = ReadJsonObject(file, &content);
  if (!status.ok()) return status;
  if (!content.contains("auths") || !content["auths"].is_object()) return Ok();
  // Keys are collected first because erasing during the iteration would invalidate it. Comparing
  // through KeyOf removes every spelling of the host, such as "host" and "host/v2/", but keeps
  // "host/namespace".
  std::vector<std::string> keys;
  for (const auto& [key, entry] : content["auths"].items()) {
    if (KeyOf(key) == host) keys.push_back(key);
  }
  // Without a match the file is not rewritten.
  if (keys.empty()) return Ok();
  for (const std::string& key : keys) content["auths"].erase(key);
  *removed = true;
  return WriteJson(file, content);
}

// Scheme param="value", param=value, ...
Challenge ParseChallenge(const std::string& header) {
  // For Bearer realm="x, y",service=r the scheme becomes "bearer", the quoted comma stays in
  // realm, and service is "r". Names are lower-cased, values are kept as written, and a repeated
  // name keeps its last value.
  Challenge challenge;
  size_t at = 0;
  while (at < header.size() && header[at] != ' ') {
    challenge.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(header[at]))));
    ++at;
  }
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ',')) ++at;
    const size_t equals = header.find('=', at);
    if (equals == std::string::npos) break;
    std::string name = header.substr(at, equals - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at = equals + 1;
    std::string value;
    if (at < header.size() && header[at] == '"') {
      ++at;
      while (at < header.size() && header[at] != '"') {
        // A backslash is dropped and the character after it is taken literally, so an escaped
        // quote does not end the value.
        if (header[at] == '\\' && at + 1 < header.size()) ++at;
        value.push_back(header[at++]);
      }
      // Steps over the closing quote. If the quote is missing, this leaves the position one past
      // the size, and the loop conditions end the parse.
      ++at;
    } else {
      while (at < header.size() && header[at] != ',') value.push_back(header[at++]);
    }
    challenge.parameters[name] = value;
  }
  return challenge;
}

std::string Base64Encode(const std::string& bytes) {
  // Four characters for each group of up to three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 4 * 2 + 1 = 9. The returned count leaves out the NUL, so the resize
  // drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  // Text without its padding is refused here. On failure *bytes keeps its old value.
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // For 8 characters ending in a single '=' the count is 6, and 5 remain once the padding is taken
  // off.
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  *bytes = std::move(out);
  return true;
}

}  // namespace pelorin::registry
