#pragma once
// The files that a killed writer leaves behind (an atomic write's temporary sibling, a download's
// part file) and how a running writer keeps them from being taken for such: it holds an exclusive
// lock on its file from creation to rename, and a lock is released when its process dies however
// it dies. A clean-up removes only the files whose lock it can take.

#include <span>
#include <string_view>

namespace base::fs {

// Which files one clean-up may remove.
struct LeftoverShape {
  // name = prefix + `letters` ASCII letters and digits + suffix.
  std::string_view prefix;
  std::size_t letters = 6;
  std::string_view suffix;
  // The content must agree with one of these (the file may be cut off anywhere, so a file that is
  // the start of an opening counts); none means any content.
  std::span<const std::string_view> openings;
};

// Takes the lock on a file this writer has just created exclusively. False when it cannot be
// used: a clean-up holds it or has already removed it; the caller then creates another name.
// Where the file system has no locks the file is used unheld (and no clean-up removes it).
bool hold_new_file(int fd);

// Removes from the open folder the regular files of this user, of the shape, whose lock no
// running writer holds. Subfolders, links and other programs' documents are left alone.
void remove_leftovers(int folder_fd, const LeftoverShape& shape);

// The atomic write's temporary siblings: ".tmp" and six letters and digits.
void remove_stale_temporaries(int folder_fd, std::span<const std::string_view> openings);

}  // namespace base::fs
