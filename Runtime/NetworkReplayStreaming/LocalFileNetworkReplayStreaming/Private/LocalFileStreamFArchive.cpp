// The byte buffer behind the streamer's header, stream and checkpoint archives.

#include "LocalFileStreamFArchive.h"

#include <cstring>
#include <limits>

int64 FLocalFileStreamFArchive::Tell()
{
	return ArchivePos;
}

int64 FLocalFileStreamFArchive::TotalSize()
{
	return Buffer.Num();
}

bool FLocalFileStreamFArchive::AtEnd()
{
	return bEndOfReplay && ArchivePos >= Buffer.Num();
}

void FLocalFileStreamFArchive::Serialize(void* Data, int64 Num)
{
	if (IsLoading())
	{
		// A negative position is refused too: it would read before the buffer.
		if (Num < 0 || ArchivePos < 0 || ArchivePos + Num > Buffer.Num())
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = %i, Size=%i, Requested = %lli", ArchivePos, Buffer.Num(), Num);
			SetError();
			return;
		}

		if (Num > 0)
		{
			std::memcpy(Data, Buffer.GetData() + ArchivePos, static_cast<SIZE_T>(Num));
			ArchivePos += Num;
		}
	}
	else if (IsSaving())
	{
		if (!ensure(ArchivePos <= Buffer.Num()) || Num < 0 || ArchivePos < 0)
		{
			// Outside the archive's contract; never write outside the buffer.
			SetError();
			return;
		}

		const int64 NumBytesToAdd = ArchivePos + Num - Buffer.Num();
		if (!ensure(NumBytesToAdd <= static_cast<int64>(std::numeric_limits<int32>::max() - Buffer.Num())))
		{
			SetError();
			return;
		}
		if (NumBytesToAdd > 0)
		{
			Buffer.AddUninitialized(static_cast<int32>(NumBytesToAdd));
		}

		if (Num > 0)
		{
			std::memcpy(Buffer.GetData() + ArchivePos, Data, static_cast<SIZE_T>(Num));
			ArchivePos += Num;
		}
	}
}

void FLocalFileStreamFArchive::Seek(int64 InPos)
{
	if (!ensure(InPos <= Buffer.Num()))
	{
		SetError();
		return;
	}
	ArchivePos = InPos;
}

void FLocalFileStreamFArchive::DropReadBytes(int64 Count)
{
	if (!ensure(Count >= 0 && Count <= ArchivePos))
	{
		return;
	}
	if (Count > 0)
	{
		Buffer.RemoveAt(0, static_cast<int32>(Count));
		ArchivePos -= Count;
	}
}
