/*
 * Keeps a process-wide list of tickable objects, which join in their constructor and leave in
 * their destructor, and ticks them in registration order. The mutex is released around calls into
 * the objects, so a callback may create or destroy tickables without deadlock. While bTicking is
 * set the list never shrinks, which keeps the indices of the running pass valid.
 */
#include "Tickable/TickableGameObject.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
	struct FTickableRegistry
	{
		std::mutex Mutex;
		// Entries removed during a pass become null and are compacted when the pass ends.
		std::vector<FTickableGameObject*> Objects;
		bool bTicking = false;
		bool bHasHoles = false;
	};

	// Never destroyed: static tickables of other libraries unregister late.
	FTickableRegistry& GetRegistry()
	{
		static FTickableRegistry* Registry = new FTickableRegistry();
		return *Registry;
	}
}

FTickableGameObject::FTickableGameObject()
{
	FTickableRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	Registry.Objects.push_back(this);
}

FTickableGameObject::~FTickableGameObject()
{
	FTickableRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	const auto It = std::find(Registry.Objects.begin(), Registry.Objects.end(), this);
	if (It == Registry.Objects.end())
	{
		return;
	}
	// If the first of three objects destroys the second during its Tick, slot 1 becomes null and
	// the third stays at index 2; erasing would shift it and the loop would miss it.
	if (Registry.bTicking)
	{
		*It = nullptr;
		Registry.bHasHoles = true;
	}
	else
	{
		Registry.Objects.erase(It);
	}
}

void FTickableGameObject::TickObjects(float DeltaSeconds, bool bIsPaused)
{
	FTickableRegistry& Registry = GetRegistry();
	size_t Count = 0;
	{
		std::lock_guard Lock(Registry.Mutex);
		// A nested or concurrent call returns without ticking anything.
		if (Registry.bTicking)
		{
			return;
		}
		Registry.bTicking = true;
		// Objects created during the pass land beyond Count and get their first tick in the next
		// one.
		Count = Registry.Objects.size();
	}

	for (size_t Index = 0; Index < Count; ++Index)
	{
		FTickableGameObject* Object = nullptr;
		{
			std::lock_guard Lock(Registry.Mutex);
			Object = Registry.Objects[Index];
		}
		if (!Object)
		{
			continue;
		}
		const ETickableTickType TickType = Object->GetTickableTickType();
		if (TickType == ETickableTickType::Never)
		{
			continue;
		}
		if (TickType == ETickableTickType::Conditional && !Object->IsTickable())
		{
			continue;
		}
		if (bIsPaused && !Object->IsTickableWhenPaused())
		{
			continue;
		}
		Object->Tick(DeltaSeconds);
	}

	std::lock_guard Lock(Registry.Mutex);
	if (Registry.bHasHoles)
	{
		// Compaction and clearing bTicking share one lock, so no destructor can run its list
		// update between them.
		Registry.Objects.erase(std::remove(Registry.Objects.begin(), Registry.Objects.end(), nullptr), Registry.Objects.end());
		Registry.bHasHoles = false;
	}
	Registry.bTicking = false;
}

int32 FTickableGameObject::GetNumTickableObjects()
{
	FTickableRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	return static_cast<int32>(std::count_if(Registry.Objects.begin(), Registry.Objects.end(), [](const FTickableGameObject* Object) { return Object != nullptr; }));
}
