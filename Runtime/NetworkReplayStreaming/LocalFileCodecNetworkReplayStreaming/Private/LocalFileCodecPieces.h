// Compression of one payload as several zstd frames made side by side on the host's workers, and
// their decoding. Used by the codec streamer's hooks and by DecodePayload.
//
// Layout of a payload in pieces: a zstd skippable frame holding a table of the frames, then the
// frames, each stating its decoded size. Every zstd decoder reads the whole as the payload's bytes
// (it skips the table and joins the frames); this module reads the table to decode the frames in
// parallel. A payload too small to be worth splitting is one plain frame, which every reader of
// the codec's files decodes.
//
//   table  := magic:u32 (0x184D2A5C)  size:u32 (8 + 8 * count)  tag:"LRZP"  count:u32
//             count x (stored:u32 decoded:u32)
//   frames := count zstd frames, frame i exactly stored_i bytes, decoding to decoded_i bytes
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
	// The table's skippable-frame magic and tag.
	inline constexpr uint32 TableMagic = 0x184D2A5C;
	inline constexpr uint8 TableTag[4] = {'L', 'R', 'Z', 'P'};
	// Bytes of the table before its entries, and of each entry.
	inline constexpr int32 TableHeadBytes = 16;
	inline constexpr int32 TableEntryBytes = 8;
	// Most frames a payload is written in, and read in.
	inline constexpr int32 MaxPieces = 64;
	// Smallest piece worth a frame of its own. Smaller pieces lose ratio, and on a busy machine a
	// worker that takes a piece and is then descheduled holds the whole payload up: measured on
	// 100 KiB payloads in 32 KiB pieces, decompression ran at 0.7x of one thread under load, while
	// 1 MiB payloads in 4 pieces ran 2.5x (compression) and 2.7x (decompression).
	inline constexpr int32 MinPieceBytes = 128 * 1024;

	// How many frames a payload of Bytes is written in with at most MaxWorkers pieces at once
	// (1: one plain frame).
	int32 CountPieces(int64 Bytes, int32 MaxWorkers);

	// Compresses In at Level into Out: one frame when Pieces is 1, else the table and Pieces frames,
	// each frame with its content checksum (a changed compressed-only payload then fails to decode),
	// compressed at the same time on this thread and the host's workers. Out's allocation is kept.
	// Context is this thread's; the workers take theirs from a pool the module keeps.
	bool Compress(ZSTD_CCtx* Context, TArrayView<const uint8> In, int32 Level, int32 Pieces, TArray<uint8>& Out);

	// True when Stored starts with a table of this layout (which Decompress then requires whole).
	bool HasTable(TArrayView<const uint8> Stored);

	// Decodes a payload of either layout into Out: one whole frame of the size it states, or a
	// table and exactly its frames, never more than Limit bytes (bOutBeyondLimit says a payload
	// was refused for going beyond it, before its memory was taken). False, with Out empty, for
	// anything else. The frames of a table decode at the same time on this thread and the host's
	// workers.
	bool Decompress(ZSTD_DCtx* Context, TArrayView<const uint8> Stored, size_t Limit, TArray<uint8>& Out, bool& bOutBeyondLimit);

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

	// Runs Work(Index, bOnCaller) for every piece: up to Count - 1 workers are asked to help.
	template <typename WorkType>
	void RunPieces(int32 Count, WorkType& Work)
	{
		auto Job = std::make_shared<FPieceJob>();
		Job->Count = Count;
		Job->Work = &Work;
		Job->Run = [](void* Erased, int32 Index, bool bOnCaller) { (*static_cast<WorkType*>(Erased))(Index, bOnCaller); };
		if (Count > 1 && FTaskGraphInterface::IsRunning())
		{
			const int32 Helpers = std::min(Count - 1, FTaskGraphInterface::Get().GetNumWorkerThreads());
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
