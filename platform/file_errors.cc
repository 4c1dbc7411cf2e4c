// SPDX-License-Identifier: MIT
#include "platform/file_errors.h"

namespace platform {
namespace {

class file_error_category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tocrlf file"; }

  std::string message(int value) const override {
    switch (static_cast<file_error>(value)) {
      case file_error::busy: return "le fichier est ouvert en écriture par un autre programme";
      case file_error::in_use:
        return "le fichier est utilisé par un autre programme et ne peut pas être écrit maintenant";
      case file_error::outside_tree: return "le lien mène hors de l'arborescence";
      case file_error::changed_since_read: return "le fichier a changé depuis sa lecture";
      case file_error::not_private:
        return "le dossier appartient à un autre utilisateur ou d'autres peuvent y écrire";
    }
    // An error_code can carry any int in this category, so a value that no enumerator has, such as
    // 0 or 6, ends here.
    return "erreur inconnue";
  }
};

}  // namespace

const std::error_category& file_error_category() {
  // Categories compare by address, so each code must refer to this one object for tests such as
  // is_in_use to match. As a local static it is built on first use, even during static
  // initialization.
  static const file_error_category_impl category;
  return category;
}

}  // namespace platform
