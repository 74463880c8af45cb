// Compression of one payload as several zstd frames made side by side on the host's workers, and
// their decoding. Used by the codec streamer's hooks and by DecodePayload.
//
// Layout of a payload in pieces: a zstd skippable frame holding a table of the frames, then the
// frames, each stating its decoded size. Every zstd decoder reads the whole as the payload's bytes
// (it skips the table and joins the frames); this module reads the table to decode the frames in
// parallel. A payload too small to be worth splitting is one plain frame, which every reader of
// the codec's files decodes.
//
//   table  := magic:u32 (0x184D2A5C)  size:u32 (8 + entry * count)  tag:u8[4]  count:u32
//             count x entry
//   "LRZ2" (written): entry := stored:u32 decoded:u32 checksum:u32 (12 bytes), count 1..4096;
//             checksum is the frame's own content checksum (its last four bytes), so a frame in
//             another place than its entry's, or whose checksum was changed, is refused before
//             it decodes
//   "LRZP" (read; the first layout, at most 64 frames of 128 KiB or more):
//             entry := stored:u32 decoded:u32 (8 bytes), count 1..64
//   frames := count zstd frames, frame i exactly stored_i bytes, decoding to decoded_i bytes
//
// Pieces are PieceBytes of the payload (evenly cut), whatever the workers: the same payload is the
// same bytes on every machine.
#pragma once

#include "Async/TaskGraph.h"
#include "CoreMinimal.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace LocalFileCodecPieces
{
	// The table's skippable-frame magic, and the tags of its two layouts.
	inline constexpr uint32 TableMagic = 0x184D2A5C;
	inline constexpr uint8 ChecksumTableTag[4] = {'L', 'R', 'Z', '2'};
	inline constexpr uint8 SizesTableTag[4] = {'L', 'R', 'Z', 'P'};
	// Bytes of the table before its entries, and of each entry of either layout.
	inline constexpr int32 TableHeadBytes = 16;
	inline constexpr int32 ChecksumEntryBytes = 12;
	inline constexpr int32 SizesEntryBytes = 8;
	// Most frames a payload is written in and read in (the first layout's bound is its own).
	inline constexpr int32 MaxPieces = 4096;
	inline constexpr int32 MaxSizesTablePieces = 64;
	// The piece a payload is cut into. Measured on the synthetic match at level 3 (zstd -b -B):
	// 64 KiB pieces store 0.7% more than 1 MiB ones (ratio 3.39 against 3.41) and compress as
	// fast; a 1 MiB chunk is 16 of them, which three or four busy cores share evenly. Payloads
	// under two pieces stay one frame: a 100 KiB chunk cut in 32 KiB pieces recorded at 0.75x of
	// one frame on three shared cores (the helpers' hand-off costs more than they save).
	inline constexpr int32 PieceBytes = 64 * 1024;

	// How many frames a payload of Bytes is written in (1: one plain frame): one per PieceBytes
	// when more than one worker may share it (MaxWorkers > 1), else one.
	int32 CountPieces(int64 Bytes, int32 MaxWorkers);

	// Compresses In at Level into Out: one frame when Pieces is 1, else the table and Pieces frames,
	// each frame with its content checksum (a changed compressed-only payload then fails to decode),
	// compressed at the same time on this thread and up to MaxWorkers - 1 of the host's workers.
	// Out's allocation is kept. Context is this thread's; the workers take theirs from a pool the
	// module keeps.
	bool Compress(ZSTD_CCtx* Context, TArrayView<const uint8> In, int32 Level, int32 Pieces, int32 MaxWorkers, TArray<uint8>& Out);

	// True when Stored starts with a table of this layout (which Decompress then requires whole).
	bool HasTable(TArrayView<const uint8> Stored);

	// Decodes a payload of either layout into Out: one whole frame of the size it states, or a
	// table and exactly its frames, never more than Limit bytes (bOutBeyondLimit says a payload
	// was refused for going beyond it, before its memory was taken). False, with Out empty, for
	// anything else. The frames of a table decode at the same time on this thread and up to
	// MaxWorkers - 1 of the host's workers.
	bool Decompress(ZSTD_DCtx* Context, TArrayView<const uint8> Stored, size_t Limit, int32 MaxWorkers, TArray<uint8>& Out, bool& bOutBeyondLimit);

	// Pieces 0 .. Count-1 of one payload, taken in turn by the calling thread and by the workers
	// it asked to help. The caller takes pieces too, so the payload is done even when every
	// worker is busy; a worker that comes late finds nothing left and touches nothing else.
	struct FPieceJob
	{
		int32 Count = 0;
		std::atomic<int32> Next{0};
		// Runs piece Index with a context of the pool (null: the caller's).
		void (*Run)(void* Work, int32 Index, bool bOnCaller) = nullptr;
		void* Work = nullptr;
		std::mutex Mutex;
		std::condition_variable Finished;
		int32 Done = 0;

		void TakePieces(bool bOnCaller)
		{
			for (int32 Index = Next.fetch_add(1); Index < Count; Index = Next.fetch_add(1))
			{
				Run(Work, Index, bOnCaller);
				std::lock_guard Lock(Mutex);
				if (++Done == Count)
				{
					Finished.notify_all();
				}
			}
		}
	};

	// Runs Work(Index, bOnCaller) for every piece: up to Count - 1 workers (and fewer than
	// MaxWorkers) are asked to help.
	template <typename WorkType>
	void RunPieces(int32 Count, int32 MaxWorkers, WorkType& Work)
	{
		auto Job = std::make_shared<FPieceJob>();
		Job->Count = Count;
		Job->Work = &Work;
		Job->Run = [](void* Erased, int32 Index, bool bOnCaller) { (*static_cast<WorkType*>(Erased))(Index, bOnCaller); };
		if (Count > 1 && MaxWorkers > 1 && FTaskGraphInterface::IsRunning())
		{
			const int32 Helpers = std::min({Count - 1, MaxWorkers - 1, FTaskGraphInterface::Get().GetNumWorkerThreads()});
			for (int32 Helper = 0; Helper < Helpers; ++Helper)
			{
				AsyncTask(ENamedThreads::AnyThread, [Job] { Job->TakePieces(false); });
			}
		}
		Job->TakePieces(true);
		std::unique_lock Lock(Job->Mutex);
		Job->Finished.wait(Lock, [&Job] { return Job->Done == Job->Count; });
		// Every piece is done: a helper that starts now finds no piece and never calls Run.
	}
}
