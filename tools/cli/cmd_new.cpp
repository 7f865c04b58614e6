// `kestu new DIR`: a small working project with a recorded tool reply.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli.h"
#include "new_project.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Writes `text` to a file that must not exist yet, and never through a
// symlink: kestu new adds files, it replaces none.
void writeNewFile(const std::filesystem::path& path, const std::string& text) {
  // Testing for the file and creating it are one system call, so a file that appears after
  // newProject found the folder empty is still not overwritten. O_CLOEXEC keeps the descriptor out
  // of programs this process might start.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw usageError("cannot create " + path.string() + ": " + std::strerror(errno) +
                     "; kestu new writes only into a new or empty folder");
  std::size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from done. An interrupted call
  // is tried again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero result counts as failure too, since retrying it could loop forever.
    if (n <= 0) {
      ::close(fd);
      throw usageError("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result is checked as well.
  if (::close(fd) != 0) throw usageError("cannot write " + path.string());
}

int newProject(const Args& a) {
  namespace fs = std::filesystem;
  fs::path dir = a.positional.at(0);
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it and make a link to an
  // empty folder look acceptable.
  auto status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(status))
    throw usageError(dir.string() +
                     " is a symlink; kestu new writes only into a new or empty folder");
  if (fs::exists(status)) {
    if (!fs::is_directory(status))
      throw usageError(dir.string() +
                       " is not a folder; kestu new writes only into a new or "
                       "empty folder");
    // A folder whose contents cannot be read is refused like one that is not empty.
    if (!fs::is_empty(dir, ec) || ec)
      throw usageError(dir.string() +
                       " is not empty; kestu new writes only into a new or empty folder");
  } else {
    fs::create_directories(dir, ec);
    if (ec) throw usageError("cannot create " + dir.string() + ": " + ec.message());
  }
  // The subfolders come before the files because writeNewFile creates no folders. mkdir also fails
  // on a name that already exists.
  for (const char* sub : {"lib", "tests"})
    if (::mkdir((dir / sub).c_str(), 0755) != 0)
      throw usageError("cannot create " + (dir / sub).string() + ": " + std::strerror(errno));
  for (const auto& [path, text] : newProjectFiles()) writeNewFile(dir / path, text);
  std::cout << "created " << dir.string()
            << ": main.kestu, lib/request.kestu, lib/results.kestu, tool-reply.json, "
               "tests/found.json\n"
            << "run it: kestu run " << dir.string() << " --tool-reply "
            << (dir / "tool-reply.json").string() << "\n"
            << "test it: kestu test " << dir.string() << "\n";
  return EXIT_OK;
}

}  // namespace

Command newCommand() {
  return {"new",     "write a small working project with a recorded tool reply",
          "new DIR", "",
          {},        1,
          1,         newProject};
}

}  // namespace kestu::tools::cli
