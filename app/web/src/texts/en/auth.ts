export default {
  session: {
    keyringUnavailable: "the system keyring cannot be read (unavailable or locked)",
    readFailed: "Could not read the sign-in state: {{message}}",
    signedIn: "Signed in",
    signInFailed: "Sign-in failed: {{message}}",
    signInTimeout: "Sign-in timed out, please try again",
    startFailed: "Could not start sign-in: {{message}}",
    signedOut: "Signed out",
    signOutFailed: "Sign-out failed: {{message}}",
  },
  signInWait: {
    label: "Waiting for sign-in",
    notOpened: "The system browser did not open. Open the address below in a browser to finish signing in:",
    address: "Sign-in address",
    cancel: "Cancel sign-in",
  },
  account: {
    subtitle: "Manage your Lorvix cloud account and devices; sign-in data is kept safely in the system keychain.",
    avatar: "Avatar",
    signedInFallback: "Signed in",
    center: "Account centre",
    centerFailed: "Could not open the account page: {{error}}",
    signOut: "Sign out",
    signingOut: "Signing out…",
    loading: "Reading the cloud account; local features work as usual.",
    signedOutText:
      "Not signed in · entering, managing, composing, compiling and exporting questions work as usual. Sign in to manage your cloud account and devices.",
    signIn: "Sign in to Lorvix",
    waiting: "Waiting for the browser to finish signing in…",
  },
};
