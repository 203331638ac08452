// Holders of liblzma objects that free what they hold when they go: a stream, an index,
// an index hash and a decoded filter chain's options.
#pragma once

#include <array>
#include <cstdlib>
#include <lzma.h>
#include <memory>

// An lzma_stream, ended when it goes.
struct owned_stream {
	lzma_stream strm = LZMA_STREAM_INIT;

	owned_stream() = default;
	~owned_stream() { lzma_end(&strm); }
	owned_stream(const owned_stream &) = delete;
	owned_stream &operator=(const owned_stream &) = delete;
	// liblzma keeps no pointer to the stream itself, so a stream may move.
	owned_stream(owned_stream &&other) noexcept : strm(other.strm) { other.strm = fresh(); }
	owned_stream &operator=(owned_stream &&other) noexcept
	{
		if (this != &other) {
			lzma_end(&strm);
			strm = other.strm;
			other.strm = fresh();
		}
		return *this;
	}

      private:
	static lzma_stream fresh()
	{
		const lzma_stream init = LZMA_STREAM_INIT;
		return init;
	}
};

struct owned_index_free {
	void operator()(lzma_index *i) const { lzma_index_end(i, nullptr); }
};
using owned_index = std::unique_ptr<lzma_index, owned_index_free>;

struct owned_index_hash_free {
	void operator()(lzma_index_hash *h) const { lzma_index_hash_end(h, nullptr); }
};
using owned_index_hash = std::unique_ptr<lzma_index_hash, owned_index_hash_free>;

// Room for a filter chain that lzma_block_header_decode fills in (which leaves it empty
// when it fails); the options are freed when it goes.
struct owned_filters {
	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> f;

	owned_filters()
	{
		for (lzma_filter &filter : f)
			filter = {LZMA_VLI_UNKNOWN, nullptr};
	}
	~owned_filters() { clear(); }
	owned_filters(const owned_filters &) = delete;
	owned_filters &operator=(const owned_filters &) = delete;

	// Frees the options; the chain is empty again.
	void clear()
	{
		for (lzma_filter &filter : f) {
			free(filter.options);
			filter = {LZMA_VLI_UNKNOWN, nullptr};
		}
	}

	lzma_filter *data() { return f.data(); }
	const lzma_filter *data() const { return f.data(); }
};
