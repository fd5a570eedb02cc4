#pragma once

#include <cstddef>

// A thread-safe first-in-first-out queue of fixed-size elements between
// producer and consumer threads.
//
// Every handle is the same pointer; what a handle stands for is the count it
// holds. The creator's handle counts as one producer and one consumer. A
// thread may call push with a producer handle and pop with a consumer handle
// until it releases that handle; the pipe lives until no handle is left.
struct fifo_pipe;

// None when element_size is 0 or memory is short. limit 0: the pipe grows
// without bound; otherwise it holds at most max(limit + 1, 32) rounded up to
// a power of two, less one, elements, and producers block when it is full.
fifo_pipe *fifo_pipe_create(std::size_t element_size, std::size_t limit);

// Both return pipe (none when pipe is none).
fifo_pipe *fifo_pipe_producer_new(fifo_pipe *pipe);
fifo_pipe *fifo_pipe_consumer_new(fifo_pipe *pipe);

// When the last producer goes, blocked consumers drain what is queued and then
// see the end of the stream. When the last consumer goes, queued elements are
// dropped and blocked producers return.
void fifo_pipe_producer_free(fifo_pipe *pipe);
void fifo_pipe_consumer_free(fifo_pipe *pipe);
// Releases the creator's handle (one producer and one consumer).
void fifo_pipe_free(fifo_pipe *pipe);

// Appends count elements, blocking while a full pipe has a consumer. Returns
// the number stored: less than count when the last consumer left meanwhile or
// memory to grow ran out.
std::size_t fifo_pipe_push(fifo_pipe *pipe, const void *elements, std::size_t count);

// Removes up to count whole elements into buffer, blocking while the pipe is
// empty and a producer exists. 0 means the stream has ended (or count was 0).
std::size_t fifo_pipe_pop(fifo_pipe *pipe, void *buffer, std::size_t count);

// Pops until count elements were read or the stream ended; returns how many
// were read.
std::size_t fifo_pipe_pop_exactly(fifo_pipe *pipe, void *buffer, std::size_t count);

#ifdef FIFO_PIPE_TEST_HOOKS
// Test builds only. Called by a consumer (pushed) or producer (popped) that
// holds its side's lock and has decided to sleep, just before it sleeps. Set
// them while no call is in progress.
extern void (*fifo_pipe_test_before_pushed_wait)();
extern void (*fifo_pipe_test_before_popped_wait)();
// Current buffer size in elements.
std::size_t fifo_pipe_test_capacity(fifo_pipe *pipe);
#endif
