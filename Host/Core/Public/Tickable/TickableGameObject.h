// Objects ticked once per host frame. The constructor registers the object and the destructor
// unregisters it; the host calls FTickableGameObject::TickObjects once per frame.
//
// Threads: game thread (construction, destruction and ticking).
#pragma once

#include "HAL/Platform.h"
#include "Stats/Stats.h"

enum class ETickableTickType : uint8
{
	// Ticked while IsTickable() is true.
	Conditional,
	Always,
	Never,
};

class HOSTCORE_API FTickableGameObject
{
public:
	FTickableGameObject();
	virtual ~FTickableGameObject();
	FTickableGameObject(const FTickableGameObject&) = delete;
	FTickableGameObject& operator=(const FTickableGameObject&) = delete;

	virtual void Tick(float DeltaTime) = 0;
	virtual bool IsTickable() const { return true; }
	virtual bool IsTickableWhenPaused() const { return false; }
	virtual TStatId GetStatId() const { return TStatId(); }
	virtual bool IsTickableInEditor() const { return false; }
	virtual ETickableTickType GetTickableTickType() const { return ETickableTickType::Conditional; }

	// Ticks every registered object once, in registration order. An object destroyed during the
	// pass is not ticked after its destruction; objects created during the pass are first ticked
	// by the next pass. While paused, only objects answering IsTickableWhenPaused() tick. A pass
	// started from inside a Tick does nothing.
	static void TickObjects(float DeltaSeconds, bool bIsPaused = false);
	static int32 GetNumTickableObjects();
};
