// The list of questions this user gave to the shared pool; the privacy tab
// mounts it.
export function ContributionsSection() {
  return <section data-lr-section="contributions" />;
}
