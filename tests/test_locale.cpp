// Numbers in a locale that groups digits: the grouped forms where people read them, and
// none in what scripts read (--robot).

#include <cstdlib>
#include <string>

#include "fixture.h"
#include "kivtest.h"

namespace
{

class Locale : public kivtest::KivTest
{
      protected:
	void SetUp() override
	{
		KivTest::SetUp();
		// The locale is compiled into the scratch directory, so nothing on the
		// machine has to provide it.
		const proc::Result r = proc::run(
			{"/usr/bin/localedef", "-i", "en_US", "-f", "UTF-8", path("en_US.UTF-8")});
		if (!r.exited(0) && !r.exited(1))
			GTEST_SKIP() << "cannot compile the en_US.UTF-8 locale: " << r.err;
		if (!testenv::exists(path("en_US.UTF-8")))
			GTEST_SKIP() << "localedef made no locale: " << r.err;
	}

	proc::Result grouped(const std::vector<std::string> &args)
	{
		proc::Options o = options(args);
		o.env["LOCPATH"] = dir();
		o.env["LC_ALL"] = "en_US.UTF-8";
		return proc::run(o);
	}
};

TEST_F(Locale, GroupedForPeopleNotForScripts)
{
	auto r = grouped({"--memlimit-compress=10MiB", "--info-memory"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	if (r.out.find(',') == std::string::npos)
		GTEST_SKIP() << "the C library does not group digits here: " << r.out;
	EXPECT_NE(r.out.find("\nMemory usage limit for compression:     10 MiB (10,485,760 B)\n"),
		  std::string::npos)
		<< r.out;

	r = grouped({"--robot", "--memlimit-compress=10MiB", "--info-memory"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out.find(','), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\t10485760\t0\n"), std::string::npos) << r.out;

	file("big.kiv", fixture::kiv(testenv::text_data(9999000)));
	file("small.kiv", fixture::kiv(testenv::text_data(3000)));
	r = grouped({"-l", "big.kiv", "small.kiv"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	// A grouped size fills its column exactly: the names still start under the heading.
	const size_t header = r.out.find("Filename");
	const size_t line = r.out.find('\n') + 1;
	ASSERT_NE(header, std::string::npos) << r.out;
	EXPECT_EQ(r.out.substr(line + header, 8), "big.kiv\n") << r.out;
	EXPECT_NE(r.out.find("  9,764.6 KiB  0."), std::string::npos) << r.out;

	r = grouped({"-lv", "big.kiv"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("\n  Uncompressed size:  9,764.6 KiB (9,999,000 B)\n"),
		  std::string::npos)
		<< r.out;
}

} // namespace
