#pragma once
// Channels between tasks and plain threads. Every sending end may be used from any thread and
// never waits (except BegrenztSender::sende, which waits for room). Every receiving end offers
//   Aufgabe<Wert> empfange()               in a coroutine
//   Wert empfange_blockierend()            in a plain thread
//   Abholung<X> nimm()                     without waiting (leer(): nothing there yet)
//   Abholung<X> empfange_hoechstens(d)     in a plain thread (leer(): d ran out)
// and is `Waehlbar`, so waehle() can wait for it beside other events without losing an item.
// Wert says "closed" on its own (a nullopt, Geschlossen, false); an Abholung says it by
// geschlossen(), apart from leer(), and cannot be tested as a bool.
// A default-constructed end belongs to no channel and behaves as closed.
//
//   Rundruf<T>        broadcast, capacity N, overwrites its oldest item; a lagging receiver gets
//                     Verpasst{n} and goes on with the oldest kept item. T is copied per receiver.
//   Wache<T>          latest value only; every send is a change, also of an equal value.
//   begrenzte_schlange<T>(n)  multi-producer queue of at most n items, put without waiting.
//   schlange<T>()     unbounded multi-producer queue.
//   einmal<T>()       one value; the receiver also wakes when the sender is dropped.
//
// One header a kind (rundruf.hpp, wache.hpp, schlange.hpp, einmal.hpp); the receiving protocol
// they share is in kanal_basis.hpp.

#include <kivra_laufzeit/einmal.hpp>
#include <kivra_laufzeit/rundruf.hpp>
#include <kivra_laufzeit/schlange.hpp>
#include <kivra_laufzeit/wache.hpp>
