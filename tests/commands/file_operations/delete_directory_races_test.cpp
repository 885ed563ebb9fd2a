// The recursive delete while another process moves things in the tree: each
// test swaps entries on a thread of its own for a bounded number of rounds and
// restores the swapped state after each, then checks that nothing outside the
// workspace was touched.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "commands/file_operations/file_operations.h"
#include "support/meddler.h"
#include "support/open_file_limit.h"
#include "support/mounts.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::listing_order;
using test::Meddler;
using test::ok;
using ::testing::AnyOf;
using ::testing::AnyOfArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

bool trade_places(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Waits until `path` is gone; false when stopped first.
bool wait_until_gone(const std::string& path, const std::atomic<bool>& stopping) {
  struct stat st {};
  while (!stopping)
    if (::lstat(path.c_str(), &st) != 0) return true;
  return false;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DeleteDirectoryRaces : public test::WorkspaceTest {
 protected:
  app_lib::Answer remove_tree(const std::string& path) {
    return call("delete_directory", {{"path", path}, {"recursive", true}});
  }

  // An outside folder with a few files, which every test must leave whole.
  void SetUp() override {
    WorkspaceTest::SetUp();
    for (const auto& name : kept) tmp.write("outside/keep/" + name, "p");
    keep = outside + "/keep";
  }
  ::testing::AssertionResult keep_untouched() const {
    if (!is_folder(keep)) return ::testing::AssertionFailure() << keep << " is no longer a folder";
    if (names_in(keep) != kept) return ::testing::AssertionFailure() << keep << " lost files";
    return ::testing::AssertionSuccess();
  }

  const std::vector<std::string> kept = {"a.md", "b.md", "c.md"};
  std::string keep;
};

const app_lib::Answer kRemoved = ok("null");
const app_lib::Answer kIsAFolder = err("Failed to delete directory recursively: Is a directory (os error 21)");
const app_lib::Answer kChanged =
    err("Failed to delete directory recursively: Resource temporarily unavailable (os error 11)");
const app_lib::Answer kNotEmpty = err("Failed to delete directory recursively: Directory not empty (os error 39)");

TEST_F(DeleteDirectoryRaces, AnEntryExchangedForAnOutsideFolderAfterTheListingIsNeverEntered) {
  // The walk reads a folder's names whole before it removes any, so once the
  // first is gone the listing holds the tree's own last entry, not the outside
  // folder that now and then stands at its name.
  struct Case {
    const char* listed;
    bool folders;
    std::vector<app_lib::Answer> answers;
  };
  const Case cases[] = {
      {"files", false, {kRemoved, kIsAFolder}},
      // Met inside the last folder, the exchange puts the outside folder where the walk's rmdir looks.
      {"folders", true, {kRemoved, kChanged, kNotEmpty}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(c.listed) + " round " + std::to_string(round));
      for (int i = 0; i < 300; ++i) {
        const std::string name = "tree/e" + std::to_string(i);
        if (c.folders)
          tmp.mkdir("ws/" + name);
        else
          tmp.write("ws/" + name, "x");
      }
      const auto order = listing_order(ws("tree"));
      const std::string first = ws("tree/" + order.front()), last = ws("tree/" + order.back());
      Meddler exchanger([&](const std::atomic<bool>& stopping) {
        if (!wait_until_gone(first, stopping)) return;
        while (!stopping)
          if (trade_places(last, keep)) {
            std::this_thread::yield();
            (void)trade_places(last, keep);
          }
      });
      const auto answer = remove_tree(ws("tree"));
      exchanger.stop();
      EXPECT_THAT(answer, AnyOfArray(c.answers));
      ASSERT_TRUE(keep_untouched());
      test::remove_tree(ws("tree"));
    }
  }
}

TEST_F(DeleteDirectoryRaces, AListedFolderMovedOutAndAnotherPutInItsPlaceIsNeitherEntered) {
  // While the walk empties the first of many folders, a later one is moved out
  // of the workspace and a new folder made at its name. Neither may be
  // emptied: the moved one is out of the tree, the new one was not listed.
  // One row meets the second folder the listing shows, one the last. A walk
  // holds open about an eighth of what the process has free at most, and
  // takes the folders beyond those as they stand when it comes to them.
  test::OpenFileLimit limit;
  if (!limit.raise_to(9000)) GTEST_SKIP() << "needs an open-file limit of 9,000 to hold 1,100 folders at once";
  const std::string moved = outside + "/moved";
  for (const size_t swapped : {size_t{1}, size_t{1099}}) {
    SCOPED_TRACE(swapped);
    for (int i = 0; i < 1100; ++i) tmp.mkdir("ws/tree/s" + std::to_string(i));
    const auto order = listing_order(ws("tree"));
    for (int i = 0; i < 3000; ++i) tmp.write("ws/tree/" + order.front() + "/f" + std::to_string(i), "x");
    const std::string target = ws("tree/" + order.at(swapped));
    tmp.write("ws/tree/" + order.at(swapped) + "/listed.md", "l");
    const std::string first = ws("tree/" + order.front() + "/" + listing_order(ws("tree/" + order.front())).front());
    Meddler swapper([&](const std::atomic<bool>& stopping) {
      if (!wait_until_gone(first, stopping) || ::rename(target.c_str(), moved.c_str()) != 0) return;
      tmp.write("ws/tree/" + order.at(swapped) + "/new.md", "n");
    });
    const auto answer = remove_tree(ws("tree"));
    swapper.stop();
    EXPECT_EQ(answer, kChanged);
    EXPECT_EQ(test::read_file(moved + "/listed.md"), "l");
    EXPECT_EQ(test::read_file(target + "/new.md"), "n");
    test::remove_tree(ws("tree"));
    test::remove_tree(moved);
  }
}

TEST_F(DeleteDirectoryRaces, NotesWrittenIntoAFolderWhileItIsEmptiedGoWithIt) {
  // Its listing was read before they came, so the folder is found not empty
  // at the end and listed again.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2000; ++i) tmp.write("ws/tree/sub/f" + std::to_string(i) + ".md", "x");
    const std::string sub = ws("tree/sub");
    const std::string first = sub + "/" + listing_order(sub).front();
    Meddler writer([&](const std::atomic<bool>& stopping) {
      if (!wait_until_gone(first, stopping)) return;
      for (int i = 0; i < 20; ++i) {
        // Fails once the folder itself is gone, which leaves nothing.
        const int fd =
            ::open((sub + "/late" + std::to_string(i) + ".md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    });
    const auto answer = remove_tree(ws("tree"));
    writer.stop();
    EXPECT_EQ(answer, kRemoved);
    EXPECT_FALSE(test::path_exists_no_follow(ws("tree")));
    test::remove_tree(ws("tree"));
  }
}

TEST_F(DeleteDirectoryRaces, TheFolderTheWalkIsInMovedOutAndItsNameTakenInTurnsByALinkAndAnOutsideFolder) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 300; ++i) tmp.write("ws/tree/sub/f" + std::to_string(i) + ".md", "x");
    const std::string sub = ws("tree/sub");
    const std::string first = sub + "/" + listing_order(sub).front();
    Meddler mover([&](const std::atomic<bool>& stopping) {
      // Once the walk is inside, its folder goes aside and a link takes the
      // name, then changes places with the outside folder again and again.
      if (!wait_until_gone(first, stopping) || ::rename(sub.c_str(), ws("aside").c_str()) != 0) return;
      if (::symlink(keep.c_str(), sub.c_str()) != 0) return;
      bool swapped = false;
      while (!stopping && trade_places(sub, keep)) swapped = !swapped;
      if (swapped) (void)trade_places(sub, keep);
    });
    const auto answer = remove_tree(ws("tree"));
    mover.stop();
    EXPECT_THAT(answer, AnyOfArray({kRemoved, kChanged, kNotEmpty}));
    ASSERT_TRUE(keep_untouched());
    for (const auto& name : names_in(root)) test::remove_tree(ws(name));
  }
}

TEST_F(DeleteDirectoryRaces, AFolderOnTheWaySwappedForALinkAfterThePathCheckNeverLeadsOutOfTheWorkspace) {
  // The folder above the target and a link trade places again and again. The
  // link leads to a folder outside that holds one of the target's name, or to
  // the workspace's own parent when the target is named like the workspace. A
  // workspace many folders deep gives the swap more time to land between the
  // path check and the delete's first step.
  std::string parent = "deep";
  for (int depth = 0; depth < 40; ++depth) parent += "/d";
  const std::string deep_root = tmp.mkdir(parent + "/ws");
  ASSERT_TRUE(harness.state->set_workspace_path(deep_root));
  struct Case {
    std::string target;
    std::string link_to;
    std::string kept;  // what a delete that followed the link would remove
  };
  const Case cases[] = {
      {"t", outside, tmp.write("outside/t/kept.md", "k")},
      {"ws", tmp / parent, tmp.write(parent + "/ws/kept.md", "k")},
  };
  const std::string above = deep_root + "/a", link = deep_root + "/a-link";
  for (const auto& c : cases) {
    const std::string target = above + "/" + c.target;
    ASSERT_EQ(::symlink(c.link_to.c_str(), link.c_str()), 0);
    const std::vector<app_lib::Answer> answers = {
        kRemoved,
        err("Security error: Access denied: path '" + target + "' is outside workspace '" + deep_root + "'"),
        err("Cannot delete the workspace root directory"),
    };
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(c.target + " round " + std::to_string(round));
      tmp.write(parent + "/ws/a/" + c.target + "/f.md", "x");
      Meddler swapper([&](const std::atomic<bool>& stopping) {
        bool swapped = false;
        while (!stopping)
          if (trade_places(above, link)) swapped = !swapped;
        if (swapped) (void)trade_places(above, link);
      });
      const auto answer = remove_tree(target);
      swapper.stop();
      EXPECT_THAT(answer, AnyOfArray(answers));
      ASSERT_EQ(test::read_file(c.kept), "k");
      ASSERT_TRUE(is_folder(above));
    }
    ::unlink(link.c_str());
  }
}

TEST_F(DeleteDirectoryRaces, TwoDeletesOfTheSameTreeStartedTogetherBothEndWithTheTreeGone) {
  // Many small folders, so that one delete often removes a folder the other
  // has just opened and not yet listed.
  const std::string tree = ws("tree");
  const std::string gone_already = "Security error: Invalid path '" + tree + "': ";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (int d = 0; d < 100; ++d) {
      const std::string folder = "ws/tree/d" + std::to_string(d);
      tmp.write(folder + "/f.md", "x");
      for (int e = 0; e < 4; ++e) tmp.mkdir(folder + "/e" + std::to_string(e));
    }
    std::atomic<int> ready{0};
    std::string answers[2];
    const auto run = [&](std::string& answer) {
      ++ready;
      while (ready < 2) {
      }
      const auto removed = app_lib::commands::file_operations::delete_directory(*harness.state, tree, true);
      answer = removed ? "" : removed.error();
    };
    std::thread other(run, std::ref(answers[1]));
    run(answers[0]);
    other.join();
    // Empty for a delete that succeeded; the check's refusal for one that started after the tree was gone.
    for (const auto& answer : answers) EXPECT_THAT(answer, AnyOf(IsEmpty(), StartsWith(gone_already)));
    ASSERT_FALSE(test::path_exists_no_follow(tree));
  }
}

TEST_F(DeleteDirectoryRaces, AFolderMovedIntoTheTreeAfterTheWalkEnteredItsNewParentIsNeverEntered) {
  // A folder from outside the workspace, with notes in a folder of its own,
  // comes into a folder of the tree once the walk is below it: into the
  // target, or into a folder inside it, of a chain and of a folder wider than
  // the walk holds at once. Its new parent's listing was read without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Shape {
    const char* name;
    std::function<void(const std::string& ws)> build;
    // What goes once the walk is below every destination.
    std::function<std::string(const std::string& ws)> trigger;
    std::vector<std::string> destinations;
  };
  std::string deep = "tree";
  for (int level = 0; level < 60; ++level) deep += "/d";
  const Shape shapes[] = {
      {"a chain 120 deep with 20 notes at each level",
       [](const std::string& ws) {
         std::string level = ws + "/tree";
         for (int depth = 0; depth < 120; ++depth, level += "/d") {
           ASSERT_TRUE(app_lib::fs::create_dir_all(level));
           for (int n = 0; n < 20; ++n) {
             char note[16];
             std::snprintf(note, sizeof note, "/f%02d.md", n);
             test::write_file(level + note, "x");
           }
         }
       },
       [&](const std::string& ws) { return ws + "/" + deep + "/f00.md"; },
       {"tree", "tree/d/d"}},
      {"a folder of 3,000 folders with a note each",
       [](const std::string& ws) {
         for (int i = 0; i < 3000; ++i) {
           const std::string folder = ws + "/tree/w/s" + std::to_string(i);
           ASSERT_TRUE(app_lib::fs::create_dir_all(folder));
           test::write_file(folder + "/note.md", "x");
         }
       },
       [](const std::string& ws) { return ws + "/tree/w/" + listing_order(ws + "/tree/w").at(400); },
       {"tree", "tree/w"}},
  };
  const std::pair<const char*, std::function<test::MountResult()>> file_systems[] = {
      {"tmpfs", [] { return test::Mount::tmpfs(""); }},
      {"ext4", [] { return test::Mount::ext4(64 << 10); }},
  };
  for (const auto& [file_system, mount] : file_systems) {
    auto mounted = mount();
    ASSERT_TRUE(mounted) << mounted.error();
    const std::string ws = (*mounted)->path() + "/ws", aside = (*mounted)->path() + "/outside/moved";
    ASSERT_TRUE(app_lib::fs::create_dir_all(ws));
    ASSERT_TRUE(harness.state->set_workspace_path(ws));
    for (const auto& shape : shapes)
      for (const auto& destination : shape.destinations) {
        SCOPED_TRACE(std::string(file_system) + ", " + shape.name + ", into " + destination);
        shape.build(ws);
        ASSERT_TRUE(app_lib::fs::create_dir_all(aside + "/sub"));
        for (int n = 0; n < 30; ++n) test::write_file(aside + "/sub/n" + std::to_string(n) + ".md", "kept");
        const std::string trigger = shape.trigger(ws), moved_in = ws + "/" + destination + "/zz-moved-in";
        std::atomic<bool> moved{false};
        Meddler mover([&](const std::atomic<bool>& stopping) {
          if (wait_until_gone(trigger, stopping)) moved = ::rename(aside.c_str(), moved_in.c_str()) == 0;
        });
        const auto answer = remove_tree(ws + "/tree");
        mover.stop();
        ASSERT_TRUE(moved) << "the walk was done with " << destination << " before the folder came in";
        EXPECT_EQ(answer, kNotEmpty);
        EXPECT_EQ(names_in(moved_in + "/sub").size(), 30u);
        test::remove_tree(ws + "/tree");
      }
  }
}

TEST_F(DeleteDirectoryRaces, AFolderAboveTheWalkMovedOutAndItsNameTakenInTurnsByALinkAndAnOutsideFolderForGood) {
  // The walk is inside P's child when P goes out of the workspace. From then
  // on until the delete ends, a link and the outside folder take P's name in
  // turns, and a new link comes whenever the name is free. Climbing out of
  // P's parent the walk finds it not empty, and whatever stands at P then is
  // no part of the tree.
  constexpr int kDepth = 60, kNotes = 30;
  const std::string aside = outside + "/aside";
  for (int round = 0; round < 100; ++round) {
    const int above_bottom = 1 + round % 29;
    SCOPED_TRACE("round " + std::to_string(round) + ", P " + std::to_string(above_bottom) + " above the bottom");
    std::string level = "ws/tree", p;
    for (int depth = 0; depth <= kDepth; ++depth, level += "/d") {
      for (int n = 0; n < kNotes; ++n) tmp.write(level + "/n" + std::to_string(n) + ".md", "x");
      if (depth == kDepth - above_bottom) p = tmp / level;
    }
    const std::string trigger = p + "/d/n0.md";
    Meddler mover([&](const std::atomic<bool>& stopping) {
      if (!wait_until_gone(trigger, stopping) || ::rename(p.c_str(), aside.c_str()) != 0) return;
      bool swapped = false;  // the outside folder stands at P
      struct stat st {};
      while (!stopping) {
        if (!swapped && ::lstat(p.c_str(), &st) != 0)
          (void)::symlink(keep.c_str(), p.c_str());
        else if (trade_places(p, keep))
          swapped = !swapped;
      }
      if (swapped) (void)trade_places(p, keep);
    });
    const auto answer = remove_tree(ws("tree"));
    mover.stop();
    EXPECT_THAT(answer, AnyOfArray({kRemoved, kChanged, kNotEmpty}));
    ASSERT_TRUE(keep_untouched());
    test::remove_tree(ws("tree"));
    test::remove_tree(aside);
  }
}

}  // namespace
