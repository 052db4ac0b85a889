/*
 * Keeps two maps: one box per subscriber, and a multimap from sender to recipient. SendMessage
 * walks the sender's range in the multimap and puts a copy into each recipient's box. Subscribe
 * demands that the recipient has a box, and DeleteSubscriber drops the subscriptions that deliver
 * to a box before the box itself, so each recipient listed has a box; SendMessage relies on this.
 */
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "routing/routing.h"

namespace Dravon {
namespace Messages {

cMessagesRouting::cMessagesRouting() {}

cMessagesRouting::~cMessagesRouting() {
  SubscriptionList.clear();
  MessagesBoxes.clear();
}

NewSubscriberResult cMessagesRouting::NewSubscriber(tSubscriberID ID) {
  // Refused before ID is moved from, so an existing box keeps its unread messages.
  if (ExistsSubscriber(ID)) return NewSubscriber_SubscriberExists;
  // The box is built in the map node: its locks are initialised where they live.
  MessagesBoxes.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(ID)), std::forward_as_tuple());
  return NewSubscriber_Success;
}

DeleteSubscriberResult cMessagesRouting::DeleteSubscriber(tSubscriberID ID) {
  auto Box = MessagesBoxes.find(ID);
  if (Box == MessagesBoxes.end()) return DeleteSubscriber_SubscriberNotFound;
  // The multimap is keyed by sender, so finding a recipient takes a full scan. With A to B and B
  // to C, deleting B erases the first and keeps the second.
  for (auto Iterator = SubscriptionList.begin(); Iterator != SubscriptionList.end();) {
    if (Iterator->second == ID)
      Iterator = SubscriptionList.erase(Iterator);
    else
      ++Iterator;
  }
  MessagesBoxes.erase(Box);
  return DeleteSubscriber_Success;
}

bool cMessagesRouting::ExistsSubscriber(tSubscriberID ID) { return MessagesBoxes.find(ID) != MessagesBoxes.end(); }

SubscribeResult cMessagesRouting::Subscribe(tSubscriberID From, tSubscriberID To) {
  if (!ExistsSubscriber(To)) return Subscribe_DestinationSubscriberNotFound;
  // The multimap would accept an equal pair, and SendMessage would then deliver twice.
  if (ExistsSubscribtion(From, To)) return Subscribe_SubscriptionExists;
  // A multimap inserts after the entries with an equal key: order is kept.
  SubscriptionList.emplace(std::move(From), std::move(To));
  return Subscribe_Success;
}

UnsubscribeResult cMessagesRouting::Unsubscribe(tSubscriberID From, tSubscriberID To) {
  auto Range = SubscriptionList.equal_range(From);
  for (auto Iterator = Range.first; Iterator != Range.second; ++Iterator) {
    if (Iterator->second == To) {
      SubscriptionList.erase(Iterator);
      // The erase invalidated Iterator, so the loop must end here; Subscribe admits a pair once,
      // so no second one is left to find.
      return Unsubscribe_Success;
    }
  }
  return Unsubscribe_SubscriptionNotFound;
}

bool cMessagesRouting::ExistsSubscribtion(tSubscriberID From, tSubscriberID To) {
  auto Range = SubscriptionList.equal_range(From);
  for (auto Iterator = Range.first; Iterator != Range.second; ++Iterator)
    if (Iterator->second == To) return true;
  return false;
}

// Recipients are the values, not the keys: this scans the whole list, where IsAsSender is a key
// lookup.
bool cMessagesRouting::IsAsRecipient(tSubscriberID To) {
  for (const auto& Entry : SubscriptionList)
    if (Entry.second == To) return true;
  return false;
}

bool cMessagesRouting::IsAsSender(tSubscriberID From) { return SubscriptionList.find(From) != SubscriptionList.end(); }

SendMessageResult cMessagesRouting::SendMessage(tMessageData Message) {
  auto Range = SubscriptionList.equal_range(Message.From);
  if (Range.first == Range.second) return SendMessage_NoSubscribers;
  for (auto Iterator = Range.first; Iterator != Range.second;) {
    auto Box = MessagesBoxes.find(Iterator->second);
    if (Box == MessagesBoxes.end()) {
      std::fputs("this->ExistsSubscriber (iterator->second) == true\n", stderr);
      std::abort();
    }
    ++Iterator;
    // One copy per recipient, into storage the box recycles.
    Box->second.InsertCopy(Message);
  }
  return SendMessage_Success;
}

GetMessagesBoxPtrResult cMessagesRouting::GetMessagesBoxPtr(tSubscriberID ID, cMessagesBox** MessageBoxPtr) {
  // Map nodes stay put while other subscribers come and go, so the address handed out holds until
  // this entry is erased.
  auto Box = MessagesBoxes.find(ID);
  if (Box == MessagesBoxes.end()) {
    *MessageBoxPtr = nullptr;
    return GetMessagesBoxPtr_SubscriberNotFound;
  }
  *MessageBoxPtr = &Box->second;
  return GetMessagesBoxPtr_Success;
}

}  // namespace Messages
}  // namespace Dravon
