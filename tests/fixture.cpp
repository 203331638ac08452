#include "fixture.h"

#include <stdexcept>

namespace fixture
{
namespace
{

// Runs an initialised encoder over data and returns everything it wrote.
std::string encode(lzma_stream &strm, std::string_view data)
{
	std::string out;
	uint8_t buf[65536];
	strm.next_in = reinterpret_cast<const uint8_t *>(data.data());
	strm.avail_in = data.size();
	for (;;) {
		strm.next_out = buf;
		strm.avail_out = sizeof buf;
		const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
		out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
		if (ret == LZMA_STREAM_END)
			break;
		if (ret != LZMA_OK) {
			lzma_end(&strm);
			throw std::runtime_error("fixture: encoding failed");
		}
	}
	lzma_end(&strm);
	return out;
}

void check_init(lzma_ret ret)
{
	if (ret != LZMA_OK)
		throw std::runtime_error("fixture: encoder initialisation failed");
}

void put_le32(std::string &s, size_t pos, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		s[pos + i] = static_cast<char>(v >> (8 * i));
}

} // namespace

std::string kiv(std::string_view data, lzma_check check, uint32_t preset)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_easy_encoder(&strm, preset, check));
	return encode(strm, data);
}

std::string kiv_streams(const std::vector<std::string> &parts, size_t padding_after,
			lzma_check check)
{
	std::string out;
	for (const auto &part : parts) {
		out += kiv(part, check);
		out.append(padding_after, '\0');
	}
	return out;
}

std::string with_check_id(std::string s, unsigned id)
{
	// Stream header: magic (6), flags (2), CRC32 of the flags (4).
	// Stream footer: CRC32 (4), backward size (4), flags (2), magic "YZ" (2).
	if (s.size() < 24)
		throw std::runtime_error("fixture: not a stream");
	s[7] = static_cast<char>(id);
	put_le32(s, 8, lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + 6, 2, 0));
	const size_t foot = s.size() - 12;
	s[foot + 9] = static_cast<char>(id);
	put_le32(s, foot, lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + foot + 4, 6, 0));
	return s;
}

std::string lzma_alone(std::string_view data, uint32_t dict_size, bool size_known)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 6))
		throw std::runtime_error("fixture: preset");
	opt.dict_size = dict_size;
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_alone_encoder(&strm, &opt));
	std::string out = encode(strm, data);
	if (size_known) {
		const uint64_t size = data.size();
		for (int i = 0; i < 8; ++i)
			out[5 + i] = static_cast<char>(size >> (8 * i));
	}
	return out;
}

std::string lzma_header(uint8_t props, uint32_t dict_size, uint64_t uncompressed_size)
{
	std::string h(13, '\0');
	h[0] = static_cast<char>(props);
	put_le32(h, 1, dict_size);
	for (int i = 0; i < 8; ++i)
		h[5 + i] = static_cast<char>(uncompressed_size >> (8 * i));
	return h;
}

std::string raw_lzma2(std::string_view data, uint32_t preset, uint32_t dict_size)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, preset))
		throw std::runtime_error("fixture: preset");
	if (dict_size != 0)
		opt.dict_size = dict_size;
	lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_raw_encoder(&strm, filters));
	return encode(strm, data);
}

std::string decode(std::string_view data)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_auto_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
		throw std::runtime_error("fixture: decoder initialisation failed");
	std::string out;
	uint8_t buf[65536];
	strm.next_in = reinterpret_cast<const uint8_t *>(data.data());
	strm.avail_in = data.size();
	for (;;) {
		strm.next_out = buf;
		strm.avail_out = sizeof buf;
		const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
		out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
		if (ret == LZMA_STREAM_END)
			break;
		if (ret != LZMA_OK) {
			lzma_end(&strm);
			throw std::runtime_error("fixture: decoding failed");
		}
	}
	lzma_end(&strm);
	return out;
}

std::string truncated(std::string_view s, size_t n)
{
	return std::string(s.substr(0, n));
}

} // namespace fixture
