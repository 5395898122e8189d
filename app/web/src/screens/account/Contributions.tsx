// The account's contributions list; filled in by the account screens.
export function ContributionsSection() {
  return null;
}
