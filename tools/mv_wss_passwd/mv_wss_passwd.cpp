// mv_wss_passwd: adds, changes and removes users of mv_wss's credentials
// file. Passwords are stored as yescrypt hashes; the file is replaced as a
// whole (written beside it, then renamed), so the server never reads half
// of it, and it is readable by its owner only.
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* DEFAULT_FILE = "/etc/mv_wss.users";

void usage() {
  std::fprintf(stderr,
               "Usage: mv_wss_passwd [-f FILE] add USER\n"
               "       mv_wss_passwd [-f FILE] remove USER\n"
               "  add     adds USER or changes its password; the password is read from\n"
               "          standard input (asked twice on a terminal)\n"
               "  remove  removes USER\n"
               "  -f FILE the credentials file (default %s)\n",
               DEFAULT_FILE);
}

// The colon separates name and hash in a line of the file, and a line break would split the entry,
// so neither may occur in a name. Accepted bytes are 0x21 to 0x7e; the unsigned type makes bytes
// from 0x80 up compare as large values, so UTF-8 letters are refused.
bool valid_user(const std::string& user) {
  if (user.empty() || user.size() > 64) return false;
  for (unsigned char c : user)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// One line from standard input; without echo when it is a terminal.
bool read_password(const char* prompt, std::string& out) {
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, which would otherwise be taken as
    // part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    // Runs whether or not a line was read, so the terminal gets its echo back at end of input too.
    // The line break replaces the one the user typed unseen.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // Input piped from a file with CRLF line ends would otherwise put the carriage return into the
  // password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

bool new_hash(const std::string& password, std::string& hash) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 selects the library's default cost, and null random bytes make it fetch its own,
  // so the same password gets a different salt each time.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return false;
  crypt_data data{};
  const char* h = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // libcrypt reports failure as null or as a string starting with '*', which must never be stored
  // as a hash. The result points into data, so it is copied before data goes out of scope.
  if (h == nullptr || h[0] == '*') return false;
  hash = h;
  return true;
}

// The file's lines without USER's ("" lines and comments kept); a missing
// file has none.
bool read_other_lines(const std::string& path, const std::string& user, std::vector<std::string>& lines,
                      bool& found) {
  found = false;
  std::ifstream in(path);
  // A missing file counts as an empty list, which lets the first add create it.
  if (!in) return errno == ENOENT;
  std::string line;
  while (std::getline(in, line)) {
    // The comparison includes the colon, so "ann" matches "ann:..." but not "anna:...".
    if (line.compare(0, user.size() + 1, user + ":") == 0) {
      found = true;
      continue;
    }
    lines.push_back(line);
  }
  return true;
}

// Builds the whole text first and writes it to path + ".new" in the same directory, since rename
// replaces a file in one step only within a file system. On failure the temporary file is removed
// and the old file stays in place.
bool write_lines(const std::string& path, const std::vector<std::string>& lines) {
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before any byte is taken, so it is tried again; a short
    // write just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "mv_wss_passwd: %s\n", what.c_str());
  return 1;
}

// Asks for and hashes the password before reading the file, so the file is not held in memory
// while the user types. A changed user's line moves to the end, because the old one is dropped and
// the new one appended.
int add(const std::string& path, const std::string& user) {
  std::string password;
  if (!read_password("Password: ", password)) return fail("no password given");
  if (password.empty()) return fail("the password is empty");
  if (isatty(STDIN_FILENO)) {
    std::string again;
    if (!read_password("Again: ", again) || again != password) return fail("the passwords differ");
  }
  std::string hash;
  if (!new_hash(password, hash)) return fail("cannot hash the password");
  std::vector<std::string> lines;
  bool found = false;
  if (!read_other_lines(path, user, lines, found)) return fail("cannot read " + path + ": " + std::strerror(errno));
  lines.push_back(user + ":" + hash);
  if (!write_lines(path, lines)) return fail("cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(stderr, "%s %s\n", found ? "changed the password of" : "added", user.c_str());
  return 0;
}

int remove_user(const std::string& path, const std::string& user) {
  std::vector<std::string> lines;
  bool found = false;
  if (!read_other_lines(path, user, lines, found)) return fail("cannot read " + path + ": " + std::strerror(errno));
  // Stops before writing, so an unknown name leaves the file untouched.
  if (!found) return fail("no user " + user + " in " + path);
  if (!write_lines(path, lines)) return fail("cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(stderr, "removed %s\n", user.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = DEFAULT_FILE;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-f") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  // Exactly a command and a user must remain: "-f x add bob" has argc 5 and i 3, leaving 2. Wrong
  // usage exits with 2, a failed operation with 1.
  if (argc - i != 2) {
    usage();
    return 2;
  }
  const std::string command = argv[i];
  const std::string user = argv[i + 1];
  if (!valid_user(user)) return fail("a user name is 1 to 64 printable characters without ':' or blanks");
  if (command == "add") return add(path, user);
  if (command == "remove") return remove_user(path, user);
  usage();
  return 2;
}
