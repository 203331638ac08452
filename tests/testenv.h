// What every test file shares: where the programs are, a per-test scratch directory,
// and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture.h"
#include "process.h"

namespace testenv
{

// Absolute path of a program built into the build tree ("kiv", "peekhdr", ...).
std::string program(const std::string &name);

// Absolute path of a file of the source tree, given relative to its top.
std::string source(const std::string &relative);

// A system tool by name from the usual directories, or empty if it is not installed.
std::string tool(const std::string &name);

// Every manual page of the source tree (NAME.SECTION), relative to its top, sorted.
std::vector<std::string> manual_pages();

// The long option names of the getopt_long table in a source file (relative to the top of
// the source tree), in the table's order.
std::vector<std::string> long_options(const std::string &relative);

// A scratch directory for one test; removed when the test passed, kept (and its path
// printed) when it failed.
class TempDirTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;

	// Absolute path of name inside the scratch directory.
	std::string path(const std::string &name) const { return dir_ + "/" + name; }
	const std::string &dir() const { return dir_; }

	// A symbolic link dir/name -> program, for invocation-name tests.
	std::string link_program(const std::string &program_name, const std::string &link_name);

      private:
	std::string dir_;
};

void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path); // lstat succeeds
struct stat stat_of(const std::string &path);

// Writes all of data to fd (a pipe or FIFO, say), giving up silently when a write fails.
void write_all(int fd, const std::string &data);

// Waits, at most 30 seconds, until the reader has taken everything written to the pipe
// or FIFO fd (either of its ends).
void wait_drained(int fd);

// Deterministic test data: compressible text and incompressible bytes.
using fixture::random_data;
using fixture::text_data;

} // namespace testenv
