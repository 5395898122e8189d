// Places in the dialog that the account, messaging and privacy screens fill
// in: each renders nothing until its screen is wired in here.
export function AccountSlot() {
  return <section data-lr-slot="account" />;
}

export function WechatSlot() {
  return <section data-lr-slot="wechat" />;
}

export function EmailSlot() {
  return <section data-lr-slot="email" />;
}

export function PrivacySlot() {
  return <section data-lr-slot="privacy" />;
}
