// The life of a worker that codes files beside others (coder.h's coder_worker_*): made
// with its streams on the worker allocator, shed of its last file's coder, freed.
#include "coder.h"

#include <cstdlib>
#include <new>

#include "blocks.h"
#include "coder_shared.h"
#include "owned.h"

namespace
{

// For the coders of a worker beside others: liblzma then zeroes what it needs itself, by
// writing, where calloc would leave fresh pages to be read as the shared zero page first
// and copied when written, which stops every other thread for a moment.
void *worker_alloc(void *, size_t, size_t size)
{
	return malloc(size);
}

void worker_free(void *, void *ptr)
{
	free(ptr);
}

constexpr lzma_allocator worker_allocator = {&worker_alloc, &worker_free, nullptr};

void use_worker_allocator(coder_worker *worker)
{
	worker->strm.allocator = &worker_allocator;
	worker->blocks.inner.strm.allocator = &worker_allocator;
	worker->blocks.index_out.strm.allocator = &worker_allocator;
}

} // namespace

coder_worker *coder_worker_new()
{
	auto *worker = new (std::nothrow) coder_worker;
	if (worker != nullptr)
		use_worker_allocator(worker);
	return worker;
}

void coder_worker_free(coder_worker *worker)
{
	if (worker != nullptr)
		lzma_end(&worker->strm);
	delete worker;
}

void coder_worker_shed(coder_worker *worker)
{
	lzma_end(&worker->strm);
	worker->blocks.inner = owned_stream{};
	worker->blocks.buf.reset();
	worker->blocks.buf_size = 0;
	use_worker_allocator(worker);
}
