// A synthetic networked match: what the tool records in place of a real game's demo recorder.
//
// Everything is a pure function of the settings (integer arithmetic only, so the bytes are the
// same on every machine): the replay header, one replication frame per tick, full checkpoints,
// and a schedule of events in three groups ("kills" added unnamed, "rounds" and "score" added by
// name and updated later). A player that finds the header in a replay rebuilds the same match and
// checks every frame and checkpoint it reads.
//
// The frames have the statistics of a game's replication data: each actor runs, stands still,
// dies and respawns; positions (centimetres) and rotations are quantised and sent as small
// changes against the previous frame, only for actors that changed; a spawning actor sends its
// full state; every twenty seconds or so an explosion sends a burst (every actor hit, with
// projectiles flying). So the stream compresses as real replication data does.
//
// Stream layout (little-endian): each frame is uint32 FrameBytes (the bytes that follow), then
// uint32 'FRAM', uint32 frame index, uint32 time in ms, uint32 update count, the updates, then
// padding up to MinFrameBytes when a data rate is asked for. An update is uint16 actor, uint8
// flags, then by flag: spawn (int32 x, y, z, uint16 yaw, uint8 health, uint8 class), moved
// (int16 dx, dy, dz), turned (int16 dyaw), health (uint8), projectile (12 bytes). Flushes happen
// between frames, so every data chunk holds whole frames.
//
// Threads: any; the object is immutable after construction.
#pragma once

#include "CoreMinimal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	// Byte buffers of the tool. (A plain vector: in unoptimised builds it copies and clears bytes in
	// bulk, where the host's array handles them one at a time.)
	using FBytes = std::vector<uint8_t>;

	struct FMatchSettings
	{
		uint32_t Seed = 1;
		uint32_t NumActors = 40;
		uint32_t FramesPerSecond = 30;
		// Frames shorter than this are padded up to it, to reach a requested data rate; 0: none.
		uint32_t MinFrameBytes = 0;
		uint32_t DurationMs = 60000;
		// 0: no checkpoints.
		uint32_t CheckpointIntervalMs = 30000;
		bool bEvents = true;
	};

	struct FMatchEvent
	{
		// The frame at which the recorder adds (or updates) it.
		uint32_t FrameIndex = 0;
		// Empty: added with AddEvent (the streamer names it); else AddOrUpdateEvent's name.
		std::string Name;
		std::string Group;
		std::string Meta;
		uint32_t TimeMs = 0;
		TArray<uint8> Data;
	};

	class FSyntheticMatch
	{
	public:
		static constexpr uint32_t FrameMagic = 0x4D415246;      // "FRAM"
		static constexpr uint32_t CheckpointMagic = 0x54504B43; // "CKPT"
		static constexpr uint32_t HeaderMagic = 0x4853524C;     // "LRSH"
		static constexpr uint32_t HeaderVersion = 2;
		// Bytes of a frame before its updates: size word, magic, index, time, update count.
		static constexpr uint32_t FrameHeadBytes = 20;
		// Bytes an actor that moves and turns sends in a frame.
		static constexpr uint32_t MovingActorBytes = 11;

		explicit FSyntheticMatch(const FMatchSettings& InSettings);

		const FMatchSettings& GetSettings() const { return Settings; }

		// Frames 0 .. NumFrames-1; the last one is at DurationMs.
		uint32_t GetNumFrames() const { return NumFrames; }
		uint32_t GetFrameTimeMs(uint32_t FrameIndex) const;
		// About the bytes of the whole stream (frames differ in size), for reserving room.
		uint64_t EstimateStreamBytes() const;

		// Appends frame FrameIndex, size word included.
		void WriteFrame(uint32_t FrameIndex, FBytes& Out) const;
		// Appends the checkpoint taken right after frame FrameIndex.
		void WriteCheckpoint(uint32_t FrameIndex, FBytes& Out) const;
		void WriteHeader(FBytes& Out) const;

		// Whether a checkpoint follows this frame (never after the last one, so that every
		// checkpoint has stream data after it).
		bool IsCheckpointFrame(uint32_t FrameIndex) const;
		const std::vector<FMatchEvent>& GetEvents() const { return Events; }

		// The settings from a header written by WriteHeader; false for any other header.
		static bool ReadHeader(const uint8* Data, int64_t Num, FMatchSettings& OutSettings);
		// Index and time of a frame from its first FrameHeadBytes bytes; false when not a frame.
		static bool PeekFrame(const uint8* Data, int64_t Num, uint32_t& OutFrameBytes, uint32_t& OutFrameIndex, uint32_t& OutTimeMs);
		// The frame a checkpoint was taken after; false when not a checkpoint of this kind.
		static bool PeekCheckpoint(const uint8* Data, int64_t Num, uint32_t& OutFrameIndex);

	private:
		void BuildEvents();
		// The match's events by kind: kills, rounds (started, then finished), the scoreboard.
		void AddKills();
		void AddRounds();
		void AddScoreboards();
		// Event at the first frame at or after TimeMs (none past the last frame).
		void AddEventAt(uint32_t TimeMs, FMatchEvent Event);
		uint32_t FirstFrameAtOrAfter(uint32_t TimeMs) const;

		FMatchSettings Settings;
		uint32_t NumFrames = 0;
		std::vector<FMatchEvent> Events;
	};

	// Little-endian appends to a byte array. Reserve the room first when the size is known: each
	// write then is a plain copy.
	class FByteWriter
	{
	public:
		explicit FByteWriter(FBytes& InOut) : Out(InOut) {}
		// Every reserved byte must have been written.
		~FByteWriter();
		FByteWriter(const FByteWriter&) = delete;
		FByteWriter& operator=(const FByteWriter&) = delete;
		// Makes room for Num more bytes, written by the calls that follow.
		void Reserve(int64_t Num);
		void U8(uint8 V) { Bytes(&V, 1); }
		void U16(uint16 V) { Bytes(&V, sizeof(V)); }
		void U32(uint32 V) { Bytes(&V, sizeof(V)); }
		void I32(int32 V) { U32(static_cast<uint32>(V)); }
		void U64(uint64 V) { Bytes(&V, sizeof(V)); }
		void Bytes(const void* Data, int64_t Num);
		void Text(const std::string& Utf8);

	private:
		FBytes& Out;
		// Bytes reserved at the end of Out and not yet written.
		int64_t Spare = 0;
	};
}
