/*
 * Wraps the collaboration card in a callback handed to the identity card, and returns the action
 * that callback stores together with the identity card's own outcome.
 */
#include "collaboration_view/header_card.hpp"

namespace inspector_card {

CollaborationCardOutcome header_card_with_collaboration(HeaderCard card, std::string* editable_name,
                                                        const collaboration_view::CardData* collaboration) {
  CollaborationCardOutcome outcome;
  card.collaboration = nullptr;
  if (collaboration) card.collaboration = [&] { outcome.action = collaboration_view::card(*collaboration); };
  outcome.card = identity_card(card, editable_name);
  return outcome;
}

}  // namespace inspector_card
